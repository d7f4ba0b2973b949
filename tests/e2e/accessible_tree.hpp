#pragma once

// The program's windows as a screen reader meets them: every element of
// every application on the accessibility bus, and presses through each
// button's action. For the tests that drive the real executable's windows.

#include "support/process.hpp"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {

// Empty once this process reaches the accessibility bus of its D-Bus
// session; else why not.
inline std::string accessibility_missing() {
  if (atspi_init() < 0) return "the accessibility bus cannot be reached (at-spi2-core)";
  return {};
}

// One element of the accessibility tree, as a screen reader meets it.
struct Element {
  std::string role;
  std::string name;
  // The text it holds, for elements that hold text (a paragraph, a notice).
  std::string text;
  bool focused = false;
  bool showing = false;
  bool checked = false;
  // The index of the element that holds it, or -1.
  int parent = -1;
  // Held by the snapshot that made it.
  AtspiAccessible* accessible = nullptr;
};

// Every element of every application on the accessibility bus (in this
// private session only the program and its web process). Elements of hidden
// tabs are not in the tree at all.
class Snapshot {
 public:
  // With `with_text`, each element's text is read too (one more call on the
  // bus for each).
  explicit Snapshot(bool with_text = false) : with_text_(with_text) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return;
    walk(desktop, 0, -1);
  }
  ~Snapshot() {
    for (auto* a : held_) g_object_unref(a);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const std::vector<Element>& elements() const { return elements_; }

  std::vector<const Element*> find(const std::string& role, const std::string& name) const {
    std::vector<const Element*> out;
    for (const auto& e : elements_)
      if (e.showing && e.role == role && e.name == name) out.push_back(&e);
    return out;
  }
  bool has(const std::string& role, const std::string& name) const { return !find(role, name).empty(); }
  // Whether an element's name or text holds `part`. The engine does not
  // mark every row that holds text as showing (a notice's, for one).
  bool holds_text(const std::string& part) const {
    for (const auto& e : elements_)
      if (e.name.find(part) != std::string::npos || e.text.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> names_of(const std::string& role) const {
    std::vector<std::string> out;
    for (const auto& e : elements_)
      if (e.showing && e.role == role) out.push_back(e.name);
    return out;
  }
  // True when an element holding `e` has that name.
  bool inside(const Element& e, const std::string& name) const {
    for (int at = e.parent; at >= 0; at = elements_[static_cast<std::size_t>(at)].parent)
      if (elements_[static_cast<std::size_t>(at)].name == name) return true;
    return false;
  }
  // The innermost focused element: the web view's own widget holds the
  // toolkit's focus too, and comes first.
  const Element* focused() const {
    const Element* found = nullptr;
    for (const auto& e : elements_)
      if (e.focused) found = &e;
    return found;
  }
  std::string describe() const {
    std::string out;
    for (const auto& e : elements_) {
      if ((!e.showing && e.text.empty()) || (e.name.empty() && e.text.empty())) continue;
      out += std::string(e.showing ? "  " : "  (hidden) ") + e.role + " \"" + e.name + "\"";
      if (!e.text.empty() && e.text != e.name) out += " text \"" + e.text + "\"";
      out += "\n";
    }
    return out;
  }

 private:
  void walk(AtspiAccessible* a, int depth, int parent) {
    held_.push_back(a);
    int self = parent;
    if (depth > 0) {
      Element e;
      e.accessible = a;
      e.parent = parent;
      if (gchar* role = atspi_accessible_get_role_name(a, nullptr)) {
        e.role = role;
        g_free(role);
      }
      if (gchar* name = atspi_accessible_get_name(a, nullptr)) {
        e.name = name;
        g_free(name);
      }
      if (AtspiText* text = with_text_ ? atspi_accessible_get_text_iface(a) : nullptr) {
        gint length = atspi_text_get_character_count(text, nullptr);
        if (length > 0 && length < 4000) {
          if (gchar* held = atspi_text_get_text(text, 0, length, nullptr)) {
            e.text = held;
            g_free(held);
          }
        }
        g_object_unref(text);
      }
      if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) {
        e.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        e.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        e.checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
        g_object_unref(states);
      }
      elements_.push_back(std::move(e));
      self = static_cast<int>(elements_.size()) - 1;
    }
    if (depth > 80) return;
    gint count = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < count && i < 2000; ++i)
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr))
        walk(child, depth + 1, self);
  }

  bool with_text_ = false;
  std::vector<AtspiAccessible*> held_;
  std::vector<Element> elements_;
};

// Presses a button the way a screen reader user does, through its action.
inline bool activate(const Element& e) {
  AtspiAction* action = atspi_accessible_get_action_iface(e.accessible);
  if (!action) return false;
  bool done = atspi_action_do_action(action, 0, nullptr);
  g_object_unref(action);
  return done;
}

// Waits until a button shows whose name passes `named`, then presses it.
inline ::testing::AssertionResult press_where(const std::string& role,
                                              const std::function<bool(const std::string&)>& named,
                                              const std::string& what, std::chrono::milliseconds limit) {
  bool pressed = eventually(
      [&] {
        Snapshot tree;
        for (const auto& e : tree.elements())
          if (e.showing && e.role == role && named(e.name)) return activate(e);
        return false;
      },
      limit);
  if (pressed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no " << role << " " << what << " to press; the window shows:\n"
                                       << Snapshot().describe();
}

// Waits until an element shows with that role and name, then presses it.
inline ::testing::AssertionResult press(const std::string& role, const std::string& name,
                                        std::chrono::milliseconds limit) {
  return press_where(
      role, [&](const std::string& n) { return n == name; }, "\"" + name + "\"", limit);
}

inline ::testing::AssertionResult shows(const std::string& role, const std::string& name,
                                        std::chrono::milliseconds limit) {
  if (eventually([&] { return Snapshot().has(role, name); }, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no " << role << " \"" << name << "\" showed; the window shows:\n"
                                       << Snapshot().describe();
}

// Waits until a showing element's name or text holds `part`.
inline ::testing::AssertionResult shows_text(const std::string& part, std::chrono::milliseconds limit) {
  if (eventually([&] { return Snapshot(true).holds_text(part); }, limit))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "nothing showed \"" << part << "\"; the window shows:\n"
                                       << Snapshot(true).describe();
}

}  // namespace quorvel::testing
