#include "platform/linux/desktop_services.hpp"

#include "platform/linux/desktop_internal.hpp"
#include "platform/linux/kwin_windows.hpp"
#include "platform/linux/portal_keyboard.hpp"
#include "platform/linux/wayland_client.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include "support/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

// What the session offers native windows, found once at start.
struct Roads {
  NativeRoad native = NativeRoad::Unavailable;
  bool data_control = false;  // the Wayland clipboard is ours to set
};

// The token of a native window the accessibility bus does not show.
constexpr std::string_view UNSEEN_WINDOW = "a native window";

// How long the desktop's dialog for the portal's keyboard may stay up.
constexpr auto PORTAL_ANSWER_LIMIT = std::chrono::seconds(120);

class LinuxDesktopServices : public DesktopServices {
 public:
  LinuxDesktopServices()
      : wayland_session_(
            is_wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"))) {
    // The compositor, the portal and the bus are asked off the main thread:
    // start-up never waits on them. A paste waits for the answer.
    std::promise<Roads> chosen;
    roads_ = chosen.get_future().share();
    road_thread_ =
        std::thread([this, chosen = std::move(chosen)]() mutable { chosen.set_value(choose_roads()); });
  }
  ~LinuxDesktopServices() override {
    if (road_thread_.joinable()) road_thread_.join();
  }
  LinuxDesktopServices(const LinuxDesktopServices&) = delete;
  LinuxDesktopServices& operator=(const LinuxDesktopServices&) = delete;

 private:
  Roads choose_roads() {
    Roads roads;
    SessionOffers offers;
    offers.wayland = wayland_session_;
    if (wayland_session_) {
      if (auto client = connect_wayland(); client) {
        wayland_ = std::move(*client);
        offers.virtual_keyboard = wayland_->has_virtual_keyboard();
        roads.data_control = wayland_->has_data_control();
      } else {
        log::out("[quorvel] no Wayland connection of our own: {}", client.error());
      }
      // The portal is only asked whether it is there; its session, which
      // may show a dialog, starts at the first paste that needs it.
      if (!offers.virtual_keyboard) {
        portal_ = make_portal_keyboard();
        offers.portal = portal_->offered();
      }
      if (!offers.virtual_keyboard && !offers.portal) offers.accessibility = Accessibility::bus_offered();
      // KWin lists its windows to no ordinary Wayland client; its scripts do.
      if (!(wayland_ && wayland_->has_toplevels())) kwin_ = connect_kwin_windows();
      turn_on_accessibility();
    }
    roads.native = native_road_for(offers);
    std::string native(native_road_name(roads.native));
    if (!wayland_session_) native += " (not a Wayland session)";
    log::out(
        "[quorvel] keys into native Wayland windows: {}; into X11 windows: XTest; the Wayland clipboard: {}",
        native,
        !wayland_session_    ? "none"
        : roads.data_control ? "set through data control"
                             : "the desktop's own bridge");
    return roads;
  }

  // In a Wayland session the accessibility bus is where a native window's
  // field and selection are found, and browsers and Qt applications join it
  // only while the desktop's accessibility is on: we turn it on, unless the
  // user said to leave it (QUORVEL_ACCESSIBILITY=leave).
  static void turn_on_accessibility() {
    const char* wish = std::getenv("QUORVEL_ACCESSIBILITY");
    if (wish && std::string_view(wish) == "leave") return;
    auto turned = Accessibility::turn_on();
    if (!turned)
      log::out("[quorvel] the desktop's accessibility cannot be turned on: {}", turned.error());
    else if (*turned)
      log::out(
          "[quorvel] turned on the desktop's accessibility, so that browsers and Qt applications show their "
          "text fields (those already running, after a restart); QUORVEL_ACCESSIBILITY=leave leaves it as it "
          "is");
  }

  const Roads& roads() const { return roads_.get(); }
  // Our connection to the compositor when it offers the clipboard.
  WaylandClient* data_control() const { return roads().data_control && wayland_ ? wayland_.get() : nullptr; }

  // Whether no X window is active in a Wayland session: the keyboard is in
  // a native window then (or nowhere).
  bool native_in_front() {
    if (!wayland_session_) return false;
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return true;
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !active || *active == 0;
  }

  // The native window with the keyboard: its frame on the accessibility
  // bus, else the window the compositor lists as activated (its app id is
  // the token then; the bus knows nothing of it).
  std::optional<std::pair<FrontmostApplication, NotedFrame>> native_front() {
    auto own = own_pid();
    auto seen = on_gtk_main<std::optional<std::pair<FrontmostApplication, NotedFrame>>>(
        [own] { return Accessibility::active_frame(own); });
    if (seen) return seen;
    auto windows = compositor_windows();
    if (!windows) return std::nullopt;
    if (!*windows) {
      log::out("[quorvel] the compositor's window list cannot be read: {}", windows->error());
      return std::nullopt;
    }
    for (const auto& window : **windows) {
      if (!window.activated || window.app_id.empty()) continue;
      NotedFrame frame;
      frame.toplevel = window.id;
      return std::pair{FrontmostApplication{window.app_id, 0}, std::move(frame)};
    }
    return std::nullopt;
  }

  // The compositor's windows where it lists them to us (wlroots' list on
  // our connection, or KWin's scripts); none where it does not.
  std::optional<Result<std::vector<NativeToplevel>>> compositor_windows() {
    roads();
    if (wayland_ && wayland_->has_toplevels()) return wayland_->toplevels();
    if (kwin_) return kwin_->toplevels();
    return std::nullopt;
  }

  // The noted native frame of this token, if the token is a native one.
  std::optional<NotedFrame> noted_frame(const std::string& token) {
    std::lock_guard lock(x_.mutex);
    auto it = native_noted_.find(token);
    if (it == native_noted_.end()) return std::nullopt;
    return it->second;
  }

  FrameState frame_state(const NotedFrame& noted) {
    if (noted.toplevel != 0) {
      auto listed = compositor_windows();
      Result<std::vector<NativeToplevel>> windows = listed ? std::move(*listed) : fail("no window list");
      // A list that cannot be read tells nothing of the window: nothing is typed blindly.
      if (!windows) return FrameState::Behind;
      return noted_toplevel_state(noted.toplevel, *windows, !native_in_front());
    }
    if (noted.path.empty()) return native_in_front() ? FrameState::Unseen : FrameState::Behind;
    auto pid = noted.pid;
    auto connection = noted.bus_connection;
    auto frames = on_gtk_main<std::optional<std::vector<FrameFacts>>>(
        [pid, connection]() -> std::optional<std::vector<FrameFacts>> {
          if (!Accessibility::still_connected(connection)) return std::nullopt;
          return Accessibility::frames_of(pid);
        });
    // The bus restarted since the frame was noted: whether it is still
    // there is not known, and nothing is typed blindly.
    if (!frames) return FrameState::Behind;
    return noted_frame_state(noted, *frames, !native_in_front());
  }

  bool field_takes_insertion(std::int64_t pid) {
    return on_gtk_main<bool>([pid] {
      auto focused = Accessibility::focused(pid);
      return focused && is_editable(focused) && Accessibility::has_text(focused);
    });
  }

  // The active window and its application (class and process); the caller
  // holds the display's lock.
  static std::optional<std::pair<Window, FrontmostApplication>> active_application(Display* dpy) {
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    auto cls = window_class(dpy, *active);
    if (!cls) return std::nullopt;
    FrontmostApplication app;
    app.token = *cls;
    if (auto pid = window_property(dpy, *active, "_NET_WM_PID", XA_CARDINAL)) app.pid = *pid;
    return std::pair<Window, FrontmostApplication>{static_cast<Window>(*active), std::move(app)};
  }

 public:
  std::optional<FrontmostApplication> frontmost_application() override {
    {
      std::lock_guard lock(x_.mutex);
      Display* dpy = x_.display();
      if (!dpy) return std::nullopt;
      if (auto active = active_application(dpy)) return active->second;
    }
    if (!native_in_front()) return std::nullopt;
    auto native = native_front();
    if (!native) return std::nullopt;
    return native->first;
  }

  std::optional<FrontmostApplication> note_paste_target() override {
    std::unique_lock lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return std::nullopt;
    auto active_app = active_application(dpy);
    if (!active_app) {
      lock.unlock();
      return note_native_target();
    }
    auto [active, app] = std::move(*active_app);
    native_noted_.erase(app.token);
    if (app.pid != 0 && app.pid == own_pid()) return app;  // our own window is nobody's target
    NotedWindow noted;
    noted.window = active;
    noted.pid = app.pid;
    if (noted.pid == 0) noted.pid = client_of(dpy, active).pid;
    // Its end is heard of: the X server gives a closed client's ids to the
    // next one, so a window with this id later may be someone else's.
    if (auto it = noted_.find(app.token); it != noted_.end()) destroy_watch_.forget(it->second.window);
    noted.destroyed = !destroy_watch_.watch(dpy, active);
    for (const auto& w : open_windows(dpy))
      if (w.wm_class == app.token) noted.class_windows.push_back(w.window);
    if (std::find(noted.class_windows.begin(), noted.class_windows.end(), noted.window) ==
        noted.class_windows.end())
      noted.class_windows.push_back(noted.window);
    noted_[app.token] = std::move(noted);
    lock.unlock();
    note_focused_element(app.token, app.pid);
    return app;
  }

  bool paste_target_is_frontmost(const std::string& token) override {
    if (auto noted = noted_frame(token)) {
      auto state = frame_state(*noted);
      return state == FrameState::InFront || state == FrameState::Unseen;
    }
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return false;
    auto target = target_window(dpy, token);
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return target && active && *active == *target;
  }

  bool primary_belongs_to_frontmost() override {
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return false;
    auto active = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    Window owner = XGetSelectionOwner(dpy, XA_PRIMARY);
    if (!active || *active == 0 || owner == None) return false;
    return same_owner(owner_facts(dpy, owner), owner_facts(dpy, *active));
  }

  bool prepare_accessibility(const std::string& token) override {
    auto pid = pid_of(token);
    if (!pid || *pid == own_pid()) return false;
    // Asking for the application's tree once makes toolkits that build their
    // accessibility lazily build it before the paste needs it.
    return on_gtk_main<bool>([pid] {
      auto app = Accessibility::application(*pid);
      if (!app) return false;
      (void)Accessibility::frames_of(*pid);
      return true;
    });
  }

  bool activate_application_by_token(const std::string& token) override {
    // A native window is not an X client's to raise. When our own window
    // (the preview) had the focus, the compositor gives it back as that
    // one hides; the paste goes on only while the noted frame is open.
    if (auto noted = noted_frame(token)) {
      auto state = frame_state(*noted);
      if (state == FrameState::Behind)
        log::out("[quorvel] the native window of {} is not in front; we cannot raise it", token);
      return state != FrameState::Closed;
    }
    if (element_state(token) == ElementState::Gone) {
      log::out("[quorvel] the tab or document of {} that the run began in was closed", token);
      return false;
    }
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy || token.find('\0') != std::string::npos) return false;
    auto target = target_window(dpy, token);
    if (!target) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *target;
    event.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: window managers honour it over focus-stealing rules
    event.xclient.data.l[1] = CurrentTime;
    int sent = XSendEvent(dpy, DefaultRootWindow(dpy), False,
                          SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XRaiseWindow(dpy, *target);
    XSync(dpy, False);
    // Its reads of what we offer next are the paste's.
    paste_reader_ = client_of(dpy, *target);
    if (paste_reader_.pid == 0) {
      if (auto pid = window_property(dpy, *target, "_NET_WM_PID", XA_CARDINAL))
        paste_reader_.pid = static_cast<std::int64_t>(*pid);
    }
    return sent != 0;
  }

  std::optional<FocusProbe> focused_element_probe() override {
    auto front = frontmost_application();
    std::int64_t pid = front ? front->pid : 0;
    if (pid != 0 && pid == own_pid()) return std::nullopt;
    return on_gtk_main<std::optional<FocusProbe>>([pid]() -> std::optional<FocusProbe> {
      auto focused = Accessibility::focused(pid);
      if (!focused) return std::nullopt;
      FocusProbe probe;
      bool editable_state = Accessibility::has_state(focused, ATSPI_STATE_EDITABLE);
      if (auto role = Accessibility::role_name(focused))
        probe.role = ax_role_for_focused(*role, editable_state);
      probe.text_interface = Accessibility::has_text(focused);
      // An editor that says it is editable without offering its text for
      // editing still takes a paste.
      probe.value_settable = editable_state || is_editable(focused);
      probe.selected_text_settable = probe.value_settable && probe.text_interface;
      return probe;
    });
  }

  std::optional<std::string> focused_selected_text() override {
    auto front = frontmost_application();
    std::int64_t pid = front ? front->pid : 0;
    if (pid != 0 && pid == own_pid()) return std::nullopt;
    return on_gtk_main<std::optional<std::string>>([pid]() -> std::optional<std::string> {
      auto focused = Accessibility::focused(pid);
      if (!focused) return std::nullopt;
      return selected_text_of(focused);
    });
  }

  Status replace_focused_selected_text(const std::string& text) override {
    auto front = frontmost_application();
    std::int64_t pid = front ? front->pid : 0;
    if (pid != 0 && pid == own_pid()) return fail("the focused element is our own");
    return on_gtk_main<Status>([pid, text] { return insert_at_caret(pid, text, true); });
  }

  PasteRoad paste_road(const std::string& token) override {
    auto noted = noted_frame(token);
    if (!noted) {
      // An X window: XTest reaches it, but only the tab it began in is it.
      auto state = element_state(token);
      if (state == ElementState::Gone || state == ElementState::Behind) {
        log::out("[quorvel] another tab or document of {} is in front; the text is only copied", token);
        return PasteRoad::CopyOnly;
      }
      return PasteRoad::Keystroke;
    }
    auto state = frame_state(*noted);
    auto road = roads().native;
    bool insertable = state == FrameState::InFront && road == NativeRoad::TextInsertion &&
                      field_takes_insertion(noted->pid);
    return native_paste_road(state, road, insertable);
  }

  Status prepare_keystroke(const std::function<void()>& asking) override {
    if (!native_in_front() || roads().native != NativeRoad::Portal) return ok();
    return portal_->start(asking, PORTAL_ANSWER_LIMIT);
  }

  void keystroke_went_unread() override {
    // Only the portal's keys can vanish unseen: its backend may have ended
    // with the session still open at the front.
    if (portal_keys_.exchange(false)) portal_->abandon();
  }

  Status insert_focused_text(const std::string& text) override {
    auto front = frontmost_application();
    std::int64_t pid = front ? front->pid : 0;
    if (pid == 0 || pid == own_pid()) return fail("no focused element of another application");
    return on_gtk_main<Status>([pid, text] { return insert_at_caret(pid, text, false); });
  }

  Result<std::unique_ptr<KeyInjector>> create_key_injector() override {
    portal_keys_ = false;
    if (native_in_front()) {
      auto front = frontmost_application();
      TerminalKind terminal = front ? terminal_kind_of(*front) : TerminalKind::NotTerminal;
      switch (roads().native) {
        case NativeRoad::VirtualKeyboard: {
          auto* client = wayland_.get();
          return make_road_injector([client](std::uint32_t sym, bool down) { return client->key(sym, down); },
                                    terminal);
        }
        case NativeRoad::Portal: {
          auto* portal = portal_.get();
          portal_keys_ = true;
          return make_road_injector([portal](std::uint32_t sym, bool down) { return portal->key(sym, down); },
                                    terminal);
        }
        case NativeRoad::TextInsertion:
        case NativeRoad::Unavailable: break;
      }
      // XTest keys reach no native window: none are sent blindly.
      return fail("no keyboard of this desktop reaches its native windows");
    }
    GdkDisplay* gdk = gdk_display_get_default();
    Display* dpy = XOpenDisplay(gdk ? gdk_display_get_name(gdk) : nullptr);
    if (!dpy) return fail("XTest: cannot open the X display");
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
      XCloseDisplay(dpy);
      return fail("XTest: the X server has no XTest extension");
    }
    auto front = frontmost_application();
    TerminalKind terminal = front ? terminal_kind_of(*front) : TerminalKind::NotTerminal;
    return make_xtest_injector(dpy, terminal);
  }

  KeystrokeTraits frontmost_keystroke_traits() override {
    auto front = frontmost_application();
    if (!front) return {};
    auto traits = keystroke_traits_for_window_class(front->token);
    if (!traits.terminal && terminal_kind_of(*front) != TerminalKind::NotTerminal) {
      traits.terminal = true;
      traits.pastes_primary = true;
      traits.copy_chord = false;
    }
    return traits;
  }

  Result<std::optional<std::string>> clipboard_text() override {
    if (auto* wayland = native_reads()) return wayland->text(Selection::Clipboard);
    return text_of(GDK_SELECTION_CLIPBOARD);
  }
  Result<std::optional<std::string>> primary_text() override {
    if (auto* wayland = native_reads()) return wayland->text(Selection::Primary);
    return text_of(GDK_SELECTION_PRIMARY);
  }

  Status set_clipboard_text(const std::string& text) override {
    return set_clipboard_contents({{"text/plain;charset=utf-8", text}});
  }

  Result<ClipboardContents> clipboard_contents() override {
    if (auto* wayland = native_reads()) return wayland->contents(Selection::Clipboard);
    return read_selection(GDK_SELECTION_CLIPBOARD, Wanted::Restorable);
  }
  Result<ClipboardContents> primary_contents() override {
    if (auto* wayland = native_reads()) return wayland->contents(Selection::Primary);
    return read_selection(GDK_SELECTION_PRIMARY, Wanted::Restorable);
  }

  Status set_clipboard_contents(const ClipboardContents& contents) override {
    return set_both(Selection::Clipboard, contents);
  }
  Status set_primary_contents(const ClipboardContents& contents) override {
    return set_both(Selection::Primary, contents);
  }

  SelectionOwnership selection_ownership(Selection which) override {
    auto& record = which == Selection::Primary ? primary_record_ : clipboard_record_;
    SelectionOwnership x;
    {
      std::lock_guard lock(record->mutex);
      x = {record->owned, record->served, record->generation};
    }
    auto* wayland = data_control();
    if (!wayland) return x;
    // Both sides hold what we set, and the compositor's bridge between them
    // may take one side from us to mirror the other (sway takes the X
    // clipboard as soon as the Wayland one changes): it stays ours while
    // either side still is, and a read on either side is a read.
    auto w = wayland->ownership(which);
    std::uint64_t expected = 0;
    {
      std::lock_guard lock(wayland_sets_mutex_);
      auto it = wayland_sets_.find(which);
      if (it == wayland_sets_.end() || it->second.x_generation != x.generation) return x;
      expected = it->second.generation;
    }
    if (w.generation != expected) return x;
    return {x.owned || w.owned, x.served + w.served, x.generation};
  }

  SelectionOwnership wait_selection_change(Selection which, const SelectionOwnership& seen,
                                           std::chrono::milliseconds limit) override {
    auto& record = which == Selection::Primary ? primary_record_ : clipboard_record_;
    if (data_control()) {
      // Two sides to hear from: looked at in short steps.
      auto until = std::chrono::steady_clock::now() + limit;
      for (;;) {
        auto now = selection_ownership(which);
        if (!(now == seen) || std::chrono::steady_clock::now() >= until) return now;
        std::unique_lock lock(record->mutex);
        record->changed.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    std::unique_lock lock(record->mutex);
    auto now = [&] { return SelectionOwnership{record->owned, record->served, record->generation}; };
    record->changed.wait_for(lock, limit, [&] { return !(now() == seen); });
    return now();
  }

 private:
  static std::int64_t own_pid() { return static_cast<std::int64_t>(getpid()); }

  // A terminal by its class first (the fast answer, with its chords), else
  // by what it is: a process serving a pseudo-terminal with a job on it,
  // or a focused element the accessibility bus calls a terminal. Its copy
  // chord is unknown then (in many, Control+Shift+C is Control+C to the
  // job), and Shift+Insert is the paste nearly all share, of PRIMARY in
  // some and the clipboard in others: the paste puts the text on both.
  TerminalKind terminal_kind_of(const FrontmostApplication& front) {
    if (auto kind = terminal_kind(front.token); kind != TerminalKind::NotTerminal) return kind;
    std::int64_t pid = front.pid;
    if (pid == 0 && !native_in_front()) {
      std::lock_guard lock(x_.mutex);
      Display* dpy = x_.display();
      auto active =
          dpy ? window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW) : std::nullopt;
      if (active && *active != 0) pid = client_of(dpy, *active).pid;
    }
    if (pid == 0 || pid == own_pid()) return TerminalKind::NotTerminal;
    if (runs_terminal(pid)) return TerminalKind::ShiftInsert;
    // The role as noted when the run began: asked now, a busy window would
    // hold every question up for the bus's time limit.
    std::lock_guard lock(x_.mutex);
    auto it = noted_elements_.find(front.token);
    bool role_terminal = it != noted_elements_.end() && it->second->pid == pid && it->second->terminal;
    return role_terminal ? TerminalKind::ShiftInsert : TerminalKind::NotTerminal;
  }

  // The element the user was typing in, within the noted window: a tab's
  // terminal, a document's text, a page's field.
  struct NotedElement {
    std::int64_t pid = 0;
    AccessibleRef object;
    bool terminal = false;  // the bus calls it a terminal
  };

  void note_focused_element(const std::string& token, std::int64_t pid) {
    auto element = std::make_shared<NotedElement>(NotedElement{pid, {}, false});
    if (pid != 0) {
      auto* raw = element.get();
      on_gtk_main<bool>([raw] {
        raw->object = Accessibility::focused(raw->pid);
        raw->terminal = raw->object && Accessibility::role(raw->object) == ATSPI_ROLE_TERMINAL;
        return true;
      });
    }
    std::lock_guard lock(x_.mutex);
    if (element->object)
      noted_elements_[token] = std::move(element);
    else
      noted_elements_.erase(token);
  }

  enum class ElementState { Unknown, Focused, Gone, Behind };

  // Where the noted element is now: still the focused one, closed, or open
  // behind another (another tab in front). Unknown where the bus does not
  // say: the window decides then.
  ElementState element_state(const std::string& token) {
    std::shared_ptr<NotedElement> noted;
    {
      std::lock_guard lock(x_.mutex);
      if (auto it = noted_elements_.find(token); it != noted_elements_.end()) noted = it->second;
    }
    if (!noted) return ElementState::Unknown;
    return on_gtk_main<ElementState>([noted] {
      if (accessible_disposed(noted->object)) return ElementState::Gone;
      if (!application_answers(noted->object)) return ElementState::Unknown;
      if (accessible_gone(noted->object)) return ElementState::Gone;
      auto now = Accessibility::focused(noted->pid);
      if (!now) return ElementState::Unknown;
      return same_accessible(now, noted->object) ? ElementState::Focused : ElementState::Behind;
    });
  }

  // Reads for a native window come from the Wayland side, which is what it
  // pastes; the X side may hold something older there.
  WaylandClient* native_reads() {
    auto* wayland = data_control();
    return wayland && native_in_front() ? wayland : nullptr;
  }

  // For a native window in front, the Wayland side first, then the X side:
  // the compositor mirrors the Wayland one into X at once (sway takes the X
  // selection for it), and ours then takes X back for X windows, with no
  // bridge left pointing at the other. For an X window in front the X side
  // alone: the compositor bridges an X window's selection to Wayland
  // itself, and a second owner on the Wayland side would race that bridge
  // into one that serves nothing.
  Status set_both(Selection which, const ClipboardContents& contents) {
    GdkAtom atom = which == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
    auto& record = which == Selection::Primary ? primary_record_ : clipboard_record_;
    auto* wayland = data_control();
    if (!wayland || !native_in_front()) {
      std::lock_guard lock(wayland_sets_mutex_);
      wayland_sets_.erase(which);
    }
    ClientFacts reader;
    {
      std::lock_guard lock(x_.mutex);
      reader = paste_reader_;
    }
    if (!wayland || !native_in_front()) return set_selection(atom, record, contents, reader);
    if (auto set = wayland->set_contents(which, contents); !set)
      return fail(fmt::format("the Wayland {} refused it: {}", selection_name(which), set.error()));
    auto generation = wayland->ownership(which).generation;
    if (auto set = set_selection(atom, record, contents, reader); !set) return set;
    std::uint64_t x_generation = 0;
    {
      std::lock_guard lock(record->mutex);
      x_generation = record->generation;
    }
    std::lock_guard lock(wayland_sets_mutex_);
    wayland_sets_[which] = {x_generation, generation};
    return ok();
  }

  static const char* selection_name(Selection which) {
    return which == Selection::Primary ? "selection" : "clipboard";
  }

  // The application with the active native frame, remembered with that
  // frame as the place a run started from.
  std::optional<FrontmostApplication> note_native_target() {
    if (!native_in_front()) return std::nullopt;
    auto native = native_front();
    // Something has the keyboard that we cannot see: a run into it ends as
    // a copy that says so, not as a window that closed.
    if (!native) native = std::pair{FrontmostApplication{std::string(UNSEEN_WINDOW), 0}, NotedFrame{}};
    auto& [app, frame] = *native;
    std::lock_guard lock(x_.mutex);
    paste_reader_ = {};
    noted_.erase(app.token);
    native_noted_[app.token] = frame;
    return app;
  }

  std::shared_ptr<SelectionRecord> clipboard_record_ = std::make_shared<SelectionRecord>();
  std::shared_ptr<SelectionRecord> primary_record_ = std::make_shared<SelectionRecord>();

  // The window a paste for this token goes to; none without a noted one.
  // Under the X lock.
  std::optional<Window> target_window(Display* dpy, const std::string& token) {
    auto it = noted_.find(token);
    if (it == noted_.end()) return std::nullopt;
    it->second.destroyed = it->second.destroyed || destroy_watch_.destroyed(dpy, it->second.window);
    auto window = paste_window_for(it->second, token, open_windows(dpy));
    if (!window) return std::nullopt;
    return static_cast<Window>(*window);
  }

  std::optional<std::int64_t> pid_of(const std::string& token) {
    std::lock_guard lock(x_.mutex);
    Display* dpy = x_.display();
    if (!dpy) return std::nullopt;
    if (auto it = noted_.find(token); it != noted_.end() && it->second.pid != 0) return it->second.pid;
    if (auto it = native_noted_.find(token); it != native_noted_.end()) return it->second.pid;
    for (Window w : client_list(dpy)) {
      if (window_class(dpy, w) == token) {
        if (auto pid = window_property(dpy, w, "_NET_WM_PID", XA_CARDINAL))
          return static_cast<std::int64_t>(*pid);
      }
    }
    return std::nullopt;
  }

  X11Session x_;
  std::map<std::string, NotedWindow> noted_;        // under the X lock
  std::map<std::string, NotedFrame> native_noted_;  // under the X lock
  DestroyWatch destroy_watch_;                      // under the X lock
  ClientFacts paste_reader_;                        // under the X lock: the window brought back last
  std::map<std::string, std::shared_ptr<NotedElement>> noted_elements_;  // under the X lock

  const bool wayland_session_;
  // Set by the road thread before `roads_` is.
  std::unique_ptr<WaylandClient> wayland_;
  std::unique_ptr<KwinWindows> kwin_;
  std::unique_ptr<PortalKeyboard> portal_;
  std::atomic<bool> portal_keys_{false};  // the last keystroke went through the portal
  std::shared_future<Roads> roads_;
  std::thread road_thread_;

  // What the Wayland side held after our last set of each selection, with
  // the X side's generation of the same set.
  struct WaylandSet {
    std::uint64_t x_generation = 0;
    std::uint64_t generation = 0;
  };
  std::mutex wayland_sets_mutex_;
  std::map<Selection, WaylandSet> wayland_sets_;
};

}  // namespace

std::unique_ptr<DesktopServices> make_desktop_services() {
  return std::make_unique<LinuxDesktopServices>();
}

}  // namespace quorvel::platform::linux_desktop
