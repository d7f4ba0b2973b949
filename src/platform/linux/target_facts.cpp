// XRes needs Xlib's own Status, which the project's X header takes back.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include "platform/linux/target_facts.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::platform::linux_desktop {

// Asks the server for both the client id and the process id of whoever made `resource`. Without a
// display, a resource or the extension, or when the query fails, both facts stay zero, which
// reader_of takes as not known.
ClientFacts client_of(Display* dpy, XID resource) {
  ClientFacts facts;
  int event = 0, error = 0;
  if (!dpy || resource == None || !XResQueryExtension(dpy, &event, &error)) return facts;
  XResClientIdSpec spec{resource, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(dpy, 1, &spec, &n, &ids) != Success) return facts;
  // The two ids may come back as separate entries, so each entry's mask says which field it fills.
  for (long i = 0; i < n; ++i) {
    if (ids[i].spec.mask & XRES_CLIENT_ID_XID_MASK) facts.client = ids[i].spec.client;
    if (ids[i].spec.mask & XRES_CLIENT_ID_PID_MASK) {
      pid_t pid = XResGetClientPid(&ids[i]);
      if (pid > 0) facts.pid = pid;
    }
  }
  XResClientIdsDestroy(n, ids);
  return facts;
}

// A client id match decides first. The process id catches a program with several X connections:
// requestor client 0x600000 and target client 0x400000, both of process 50, still give Target.
// Zero means not known and so never counts as a match.
Reader reader_of(const ClientFacts& requestor, const ClientFacts& target) {
  bool target_known = target.client != 0 || target.pid != 0;
  bool requestor_known = requestor.client != 0 || requestor.pid != 0;
  if (!target_known || !requestor_known) return Reader::Unknown;
  if (requestor.client != 0 && requestor.client == target.client) return Reader::Target;
  if (requestor.pid != 0 && requestor.pid == target.pid) return Reader::Target;
  return Reader::Other;
}

XID current_selection_requestor() {
  GdkEvent* event = gtk_get_current_event();
  if (!event) return None;
  XID requestor = None;
  // GTK's current event may be of another kind, and the requestor's window need not be an X11 one;
  // both cases leave None.
  if (event->type == GDK_SELECTION_REQUEST && event->selection.requestor &&
      GDK_IS_X11_WINDOW(event->selection.requestor))
    requestor = gdk_x11_window_get_xid(event->selection.requestor);
  // gtk_get_current_event returns a copy, which is freed only after the requestor was read from
  // it.
  gdk_event_free(event);
  return requestor;
}

namespace {

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each entry of /proc/PID/fd is a symbolic link to the open file. A descriptor closed since the
// listing fails to resolve and counts as no master.
bool is_pty_master(const std::filesystem::path& fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fd, ec);
  if (ec) return false;
  auto name = target.string();
  return name == "/dev/ptmx" || name == "/dev/pts/ptmx";
}

// The slave's number from the master's fdinfo ("tty-index:"); -1 where the
// kernel does not say.
int tty_index(const std::filesystem::path& fdinfo) {
  std::istringstream lines(read_all(fdinfo));
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "tty-index:";
    if (!line.starts_with(key)) continue;
    auto value = line.find_first_not_of(" \t", key.size());
    if (value == std::string::npos) return -1;
    int index = -1;
    // "tty-index:\t3" gives 3; text that is no number leaves -1.
    std::from_chars(line.data() + value, line.data() + line.size(), index);
    return index;
  }
  return -1;
}

// The fields of /proc/PID/stat after the command name, which may hold
// spaces and parentheses itself.
std::vector<std::string_view> stat_fields(std::string_view line) {
  std::vector<std::string_view> out;
  // The last parenthesis ends the name: in "42 (a) b) S 7 42 42 34817" the fields begin at "S", so
  // index 1 is the parent's process id and index 4 the terminal's device number.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = line.substr(close + 1);
  std::size_t at = 0;
  while (at < rest.size()) {
    at = rest.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    auto end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    out.push_back(rest.substr(at, end - at));
    at = end;
  }
  return out;
}

std::int64_t number(std::string_view field) {
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  return ec == std::errc() ? n : 0;
}

}  // namespace

std::vector<int> pty_masters_of(std::int64_t pid, const std::string& proc) {
  std::vector<int> out;
  if (pid <= 0) return out;
  std::filesystem::path base = std::filesystem::path(proc) / std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_pty_master(it->path())) continue;
    // A master without a known number is still listed, as -1, because holding one at all matters
    // to runs_terminal.
    out.push_back(tty_index(base / "fdinfo" / it->path().filename()));
  }
  return out;
}

// First collects the device numbers of the slaves behind the process's masters, then walks all
// numeric entries of `proc` for a process whose terminal is one of them.
bool runs_terminal(std::int64_t pid, const std::string& proc) {
  auto masters = pty_masters_of(pid, proc);
  if (masters.empty()) return false;
  // The slaves' device numbers, where the kernel names them; else any
  // child of the process on some pseudo-terminal counts.
  std::set<std::uint64_t> slaves;
  bool unnamed = false;
  for (int index : masters) {
    struct stat st {};
    // An unknown number, or a slave that cannot be looked up, switches on the weaker test by
    // parent and major number below.
    if (index >= 0 && ::stat(("/dev/pts/" + std::to_string(index)).c_str(), &st) == 0)
      slaves.insert(static_cast<std::uint64_t>(st.st_rdev));
    else
      unnamed = true;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The fields are views into `line`, which must stay alive as long as they are used.
    auto line = read_all(it->path() / "stat");
    auto fields = stat_fields(line);
    // A process that ended since the listing reads as empty and has no fields.
    if (fields.size() < 5) continue;
    auto tty = static_cast<std::uint64_t>(number(fields[4]));
    // Zero means the process has no controlling terminal.
    if (tty == 0) continue;
    if (slaves.contains(tty)) return true;
    // Unix 98 pseudo-terminal slaves have the majors 136 to 143.
    unsigned major = (tty >> 8) & 0xfff;
    // Device number 34817 is 136 * 256 + 1, so its major is 136 and it passes the range test.
    if (unnamed && number(fields[1]) == pid && major >= 136 && major <= 143) return true;
  }
  return false;
}

bool DestroyWatch::watch(Display* dpy, Window window) {
  // Events about an earlier window with the same id are taken in first; erasing the id afterwards
  // keeps them from marking the new window as gone.
  drain(dpy);
  gone_.erase(window);
  XWindowAttributes attributes{};
  XSelectInput(dpy, window, StructureNotifyMask);
  // Asked after the selection: a window that ended before it fails here.
  if (!XGetWindowAttributes(dpy, window, &attributes)) {
    gone_.insert(window);
    return false;
  }
  watched_.insert(window);
  return true;
}

bool DestroyWatch::destroyed(Display* dpy, Window window) {
  drain(dpy);
  return gone_.contains(window);
}

void DestroyWatch::forget(Window window) {
  watched_.erase(window);
  gone_.erase(window);
}

void DestroyWatch::drain(Display* dpy) {
  // The round trip brings every event the server has sent so far into the queue, so the check
  // below misses no earlier destruction.
  XSync(dpy, False);
  XEvent event;
  // Only the windows watched send us anything on this connection.
  while (XCheckMaskEvent(dpy, StructureNotifyMask, &event)) {
    if (event.type != DestroyNotify) continue;
    Window w = event.xdestroywindow.window;
    // A forgotten window may still send events; only one still in `watched_` moves to `gone_`.
    if (watched_.erase(w)) gone_.insert(w);
  }
}

}  // namespace quorvel::platform::linux_desktop
