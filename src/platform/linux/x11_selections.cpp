// The X clipboard and primary selection through GTK on the main loop: our
// contents offered in every format they came in, with a count of the reads
// of them, and the reads of another program's contents within limits.

#include "platform/linux/desktop_internal.hpp"
#include "platform/linux/target_facts.hpp"
#include "platform/linux/wayland_parts.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include "support/log.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

// Targets that describe the selection rather than carry its contents.
bool is_meta_target(std::string_view name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_PROPERTY" || name == "INSERT_SELECTION";
}

bool is_text_target(std::string_view name) {
  return wayland_parts::is_text_format(name);
}

// A read of our own selection (GTK answers it in-process) is not a paste.
bool READING_SELECTION = false;  // main loop only

// The formats we own; GTK asks for them while we hold the selection.
struct OwnedClipboard {
  ClipboardContents contents;
  std::shared_ptr<SelectionRecord> record;
  std::uint64_t generation = 0;
  ClientFacts reader;  // the paste's target: only its reads count
  bool other_reader_told = false;
};

// A clipboard manager reads every new clipboard at once: counted as the
// paste, it would end the wait for the target, and the user's clipboard
// would come back before the target read ours. A read counts when the X
// server says it came from the target's client or process, or cannot say.
bool read_by_target(OwnedClipboard& owned) {
  XID requestor = current_selection_requestor();
  GdkDisplay* gdk = gdk_display_get_default();
  Display* dpy = gdk && GDK_IS_X11_DISPLAY(gdk) ? gdk_x11_display_get_xdisplay(gdk) : nullptr;
  if (reader_of(client_of(dpy, requestor), owned.reader) != Reader::Other) return true;
  // Once: a manager that polls asks every half second.
  if (!owned.other_reader_told)
    log::out(
        "[quorvel] a read of our selection by another program (not the paste's target) is not the paste");
  owned.other_reader_told = true;
  return false;
}

void provide_format(GtkClipboard*, GtkSelectionData* selection, guint index, gpointer data) {
  auto* owned = static_cast<OwnedClipboard*>(data);
  if (index >= owned->contents.size()) return;
  const auto& item = owned->contents[index];
  GdkAtom target = gtk_selection_data_get_target(selection);
  gchar* target_name = gdk_atom_name(target);
  std::string name = target_name ? target_name : "";
  g_free(target_name);
  if (is_text_target(name)) {
    gtk_selection_data_set_text(selection, item.data.data(), static_cast<gint>(item.data.size()));
  } else {
    gtk_selection_data_set(selection, target, 8, reinterpret_cast<const guchar*>(item.data.data()),
                           static_cast<gint>(item.data.size()));
  }
  if (!READING_SELECTION && read_by_target(*owned)) {
    std::lock_guard lock(owned->record->mutex);
    if (owned->record->generation == owned->generation) ++owned->record->served;
    owned->record->changed.notify_all();
  }
}

void release_formats(GtkClipboard*, gpointer data) {
  auto* owned = static_cast<OwnedClipboard*>(data);
  {
    std::lock_guard lock(owned->record->mutex);
    if (owned->record->generation == owned->generation) owned->record->owned = false;
    owned->record->changed.notify_all();
  }
  delete owned;
}

// Reading a selection: the formats asked for one after another without
// GTK's blocking waits (30 s each), each within a short limit for its first
// reply, so an owner that never answers costs that limit once. A picture
// gets longer (its owner encodes it only when asked), and a large format
// that arrives in pieces (INCR) gets more time with every piece, up to the
// read's cap; one larger than its size limit is skipped, not copied.
using wayland_parts::PIECE_LIMIT;
using wayland_parts::READ_CAP;

std::vector<std::string> chosen_targets(const std::vector<std::string>& offered, Wanted wanted) {
  return wayland_parts::chosen_formats(
      offered, {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"},
      wanted == Wanted::TextOnly);
}

struct SelectionRead {
  GdkAtom selection = GDK_NONE;
  Wanted wanted = Wanted::Restorable;
  GtkWidget* widget = nullptr;
  guint timeout = 0;
  std::vector<std::string> queue;
  std::vector<std::string> skipped;
  std::string pending;
  bool had_targets = false;
  ClipboardContents out;
  std::promise<ClipboardContents> done;
  bool finished = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

void finish_read(SelectionRead* read, bool timed_out);

// The read ends as timed out unless the owner answers within `limit`.
void arm_limit(SelectionRead* read, std::chrono::milliseconds limit) {
  if (read->timeout) g_source_remove(read->timeout);
  read->timeout = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer r) -> gboolean {
        auto* self = static_cast<SelectionRead*>(r);
        self->timeout = 0;
        finish_read(self, true);
        return G_SOURCE_REMOVE;
      },
      read);
}

// A piece of a large format arrived on our window: the owner is still
// sending, so it gets time for the next one.
gboolean on_read_progress(GtkWidget*, GdkEventProperty* event, gpointer user) {
  auto* read = static_cast<SelectionRead*>(user);
  if (read->finished || read->pending.empty() || event->state != GDK_PROPERTY_NEW_VALUE) return FALSE;
  if (std::chrono::steady_clock::now() - read->started < READ_CAP) arm_limit(read, PIECE_LIMIT);
  return FALSE;
}

void finish_read(SelectionRead* read, bool timed_out) {
  if (read->finished) return;
  read->finished = true;
  if (timed_out) {
    if (!read->pending.empty()) read->skipped.insert(read->skipped.begin(), read->pending);
    for (const auto& t : read->queue) read->skipped.push_back(t);
  }
  if (!read->skipped.empty()) {
    std::string list;
    for (const auto& t : read->skipped) list += (list.empty() ? "" : ", ") + t;
    log::err("[zenuk] FR-D-17 {} not read in time or too large ({}); not given back",
             read->selection == GDK_SELECTION_PRIMARY ? "selection" : "clipboard", list);
  }
  read->done.set_value(std::move(read->out));
  if (read->timeout) g_source_remove(read->timeout);
  read->timeout = 0;
  // Dropping the widget also drops a conversion still waiting for its owner.
  GtkWidget* widget = read->widget;
  read->widget = nullptr;
  g_idle_add(
      [](gpointer w) -> gboolean {
        gtk_widget_destroy(static_cast<GtkWidget*>(w));
        return G_SOURCE_REMOVE;
      },
      widget);
}

void ask_next(SelectionRead* read) {
  while (!read->queue.empty()) {
    read->pending = read->queue.front();
    read->queue.erase(read->queue.begin());
    // Before the request: an owner in this process answers inside it.
    arm_limit(read, wayland_parts::format_first_reply_limit(read->pending));
    READING_SELECTION = true;
    bool asked = gtk_selection_convert(read->widget, read->selection,
                                       gdk_atom_intern(read->pending.c_str(), FALSE), GDK_CURRENT_TIME);
    READING_SELECTION = false;
    if (asked || read->finished) return;  // an owner in this process answers at once
    read->skipped.push_back(read->pending);
  }
  read->pending.clear();
  finish_read(read, false);
}

void on_selection_received(GtkWidget*, GtkSelectionData* data, guint, gpointer user) {
  auto* read = static_cast<SelectionRead*>(user);
  if (read->finished) return;
  gint length = data ? gtk_selection_data_get_length(data) : -1;
  std::string target = read->pending;
  read->pending.clear();
  if (target == "TARGETS") {
    read->had_targets = true;
    GdkAtom* atoms = nullptr;
    gint n = 0;
    std::vector<std::string> offered;
    if (length >= 0 && gtk_selection_data_get_targets(data, &atoms, &n)) {
      for (gint i = 0; i < n; ++i) {
        gchar* raw = gdk_atom_name(atoms[i]);
        if (raw && !is_meta_target(raw)) offered.emplace_back(raw);
        g_free(raw);
      }
      g_free(atoms);
    }
    read->queue = chosen_targets(offered, read->wanted);
  } else if (length >= 0) {
    if (static_cast<std::size_t>(length) > wayland_parts::format_size_limit(target)) {
      read->skipped.push_back(fmt::format("{} of {} bytes", target, length));
    } else if (is_text_target(target)) {
      if (guchar* text = gtk_selection_data_get_text(data)) {
        read->out.push_back({target, reinterpret_cast<char*>(text)});
        g_free(text);
      }
    } else {
      const guchar* bytes = gtk_selection_data_get_data(data);
      read->out.push_back(
          {target, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))});
    }
  }
  ask_next(read);
}

// Starts the read on the main loop; the future is set within the limit.
std::future<ClipboardContents> start_selection_read(GdkAtom selection, Wanted wanted) {
  auto* read = new SelectionRead;
  read->selection = selection;
  read->wanted = wanted;
  auto future = read->done.get_future();
  read->widget = gtk_invisible_new();
  g_object_set_data_full(G_OBJECT(read->widget), "quorvel-read", read,
                         [](gpointer r) { delete static_cast<SelectionRead*>(r); });
  g_signal_connect(read->widget, "selection-received", G_CALLBACK(on_selection_received), read);
  gtk_widget_add_events(read->widget, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(read->widget, "property-notify-event", G_CALLBACK(on_read_progress), read);
  gtk_widget_realize(read->widget);
  read->queue = {"TARGETS"};
  ask_next(read);
  return future;
}

}  // namespace

Result<ClipboardContents> read_selection(GdkAtom selection, Wanted wanted) {
  GMainContext* context = g_main_context_default();
  auto future = on_gtk_main<std::future<ClipboardContents>>(
      [selection, wanted] { return start_selection_read(selection, wanted); });
  // On the main loop itself the read needs the loop to go on meanwhile.
  if (g_main_context_is_owner(context)) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      g_main_context_iteration(context, TRUE);
  }
  return future.get();
}

Result<std::optional<std::string>> text_of(GdkAtom selection) {
  auto contents = read_selection(selection, Wanted::TextOnly);
  if (!contents) return fail(contents.error());
  if (contents->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(contents->front().data));
}

Status set_selection(GdkAtom selection, const std::shared_ptr<SelectionRecord>& record,
                     const ClipboardContents& contents, ClientFacts reader) {
  return on_gtk_main<Status>([selection, record, contents, reader]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(selection);
    if (!clipboard) return fail("no clipboard on this display");
    auto owned = std::make_unique<OwnedClipboard>();
    owned->contents = contents;
    owned->record = record;
    owned->reader = reader;
    {
      // Bumped first: the clear of our previous contents, which GTK runs
      // while the new ones are set, is not mistaken for someone else's copy.
      std::lock_guard lock(record->mutex);
      owned->generation = ++record->generation;
      record->owned = false;
      record->served = 0;
      record->changed.notify_all();
    }
    // Names live until the entries are handed over; GTK copies them.
    std::vector<std::pair<std::string, guint>> names;
    bool text_offered = false;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      if (is_text_target(contents[i].format)) {
        // Text goes out under every text target, whichever one it came from.
        if (text_offered) continue;
        text_offered = true;
        for (const char* t :
             {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT", "COMPOUND_TEXT"})
          names.emplace_back(t, static_cast<guint>(i));
        continue;
      }
      names.emplace_back(contents[i].format, static_cast<guint>(i));
    }
    std::vector<GtkTargetEntry> entries;
    for (auto& [name, index] : names) entries.push_back({const_cast<gchar*>(name.c_str()), 0, index});
    if (entries.empty()) {
      gtk_clipboard_clear(clipboard);
      return ok();
    }
    auto* raw = owned.release();
    if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()),
                                     provide_format, release_formats, raw)) {
      delete raw;
      return fail("the clipboard refused the new contents");
    }
    {
      std::lock_guard lock(record->mutex);
      if (record->generation == raw->generation) record->owned = true;
      record->changed.notify_all();
    }
    // Other programs may ask for a copy of the clipboard when we quit.
    if (selection == GDK_SELECTION_CLIPBOARD) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return ok();
  });
}

}  // namespace quorvel::platform::linux_desktop
