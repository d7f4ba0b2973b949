// One process per user: the first one holds a lock and listens on a Unix
// socket in the user's private runtime folder; a later launch hands over its
// arguments and working folder there and ends.

#include "host/gtk/single_instance.hpp"

#include "support/log.hpp"
#include "support/threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvel::host::gtk::single_instance {
namespace {

using Json = nlohmann::ordered_json;

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;
// The first process takes the lock first thing and listens once its host
// is built, so a launch right behind it may find no socket for a moment.
constexpr auto CONNECT_RETRY_LIMIT = std::chrono::seconds(3);
constexpr auto CONNECT_RETRY_STEP = std::chrono::milliseconds(20);
// A launch is one short line: a client that has not sent it by then is not
// a launch of ours. Each is served on a thread of its own, so the limit
// only needs to end a stuck client, and it is generous: on two busy cores a
// push-to-talk release command took over a second from its connection to
// its line, and the recording it was to stop ran on.
constexpr auto MESSAGE_DEADLINE = std::chrono::seconds(5);
// The running instance acknowledges before it acts on the launch; the
// launch waits longer than the instance waits for its line.
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(10);
// Connections served at once; more are turned away.
constexpr int MAX_CONNECTIONS = 8;

std::atomic<int> SERVING{0};

// The lock this process holds, so that a later claim in the same process
// (the builder after the early hand-over) finds it taken by itself.
std::mutex CLAIM_MUTEX;
std::optional<std::filesystem::path> CLAIMED;

std::string errno_text() {
  return std::strerror(errno);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket.native();
  if (p.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Waits for `events` on fd until the deadline; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line feed or the end, all within the deadline; nullopt past
// the deadline, past the size limit or on error.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string data;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (auto nl = data.find('\n'); nl != std::string::npos) return data.substr(0, nl);
    if (data.size() > MAX_MESSAGE_BYTES) return std::nullopt;
  }
}

void serve_one(int fd, const std::function<void(std::vector<std::string>, std::string)>& on_launch) {
  auto deadline = Clock::now() + MESSAGE_DEADLINE;
  auto line = read_line(fd, deadline);
  if (!line) {
    log::err("[quorvel] second launch dropped: no message in time");
    return;
  }
  Json message = Json::parse(*line, nullptr, false);
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) {
    log::err("[quorvel] second launch dropped: malformed message");
    return;
  }
  std::vector<std::string> args;
  for (const auto& a : message["args"]) {
    if (a.is_string()) args.push_back(a.get<std::string>());
  }
  std::string cwd =
      message.contains("cwd") && message["cwd"].is_string() ? message["cwd"].get<std::string>() : "";
  (void)write_all(fd, "ok\n", deadline);
  on_launch(std::move(args), std::move(cwd));
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
}

}  // namespace

Result<Paths> paths_for(const std::string& identifier) {
  auto dir = private_runtime_dir(identifier);
  if (!dir) return fail(dir.error());
  return Paths{*dir, *dir / "instance.lock", *dir / "instance.sock"};
}

Result<Role> claim_or_forward(const Paths& paths, const std::vector<std::string>& args,
                              const std::string& cwd) {
  std::lock_guard claim(CLAIM_MUTEX);
  if (CLAIMED == paths.lock) return Role::Primary;
  int fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open " + paths.lock.string() + ": " + errno_text());
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Held until the process ends (or re-executes itself: close-on-exec).
    CLAIMED = paths.lock;
    return Role::Primary;
  }
  int lock_error = errno;
  ::close(fd);
  if (lock_error != EWOULDBLOCK)
    return fail("cannot lock " + paths.lock.string() + ": " + std::strerror(lock_error));
  if (auto sent = forward(paths.socket, args, cwd); !sent) return fail(sent.error());
  return Role::Forwarded;
}

Status forward(const std::filesystem::path& socket, const std::vector<std::string>& args,
               const std::string& cwd) {
  auto addr = address_of(socket);
  if (!addr) return fail(addr.error());
  Json message = Json::object();
  message["args"] = args;
  message["cwd"] = cwd;
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

  auto connect_deadline = Clock::now() + CONNECT_RETRY_LIMIT;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail("cannot create a socket: " + errno_text());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      auto deadline = Clock::now() + ANSWER_DEADLINE;
      if (!write_all(fd.get(), line, deadline)) return fail("the running instance did not take the launch");
      ::shutdown(fd.get(), SHUT_WR);
      auto ack = read_line(fd.get(), deadline);
      if (!ack || *ack != "ok") return fail("the running instance did not answer");
      return ok();
    }
    if (Clock::now() >= connect_deadline) {
      return fail("cannot reach the running instance: " + errno_text());
    }
    std::this_thread::sleep_for(CONNECT_RETRY_STEP);
  }
}

Status serve(const Paths& paths, std::function<void(std::vector<std::string>, std::string)> on_launch) {
  auto addr = address_of(paths.socket);
  if (!addr) return fail(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("cannot create a socket: " + errno_text());
  // We hold the lock, so a socket file left here belongs to a process that ended.
  ::unlink(paths.socket.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail("cannot bind " + paths.socket.string() + ": " + errno_text());
  }
  ::chmod(paths.socket.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0)
    return fail("cannot listen on " + paths.socket.string() + ": " + errno_text());
  int listener = fd.release();
  auto shared = std::make_shared<const std::function<void(std::vector<std::string>, std::string)>>(
      std::move(on_launch));
  return spawn_named("quorvel-single-instance", [listener, shared] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        log::err("[quorvel] single-instance listener stopped: {}", errno_text());
        return;
      }
      auto conn = std::make_shared<Fd>(client);
      // Only this user's own processes may hand us a launch.
      if (!same_user(conn->get())) {
        log::err("[quorvel] second launch refused: the peer is another user");
        continue;
      }
      // Each launch on its own thread, so a client that never finishes its
      // message cannot keep the next launch waiting.
      if (SERVING.fetch_add(1) >= MAX_CONNECTIONS) {
        SERVING.fetch_sub(1);
        log::err("[quorvel] second launch dropped: too many at once");
        continue;
      }
      auto served = spawn_named("quorvel-launch", [conn, shared] {
        serve_one(conn->get(), *shared);
        conn->reset();
        SERVING.fetch_sub(1);
      });
      if (!served) {
        SERVING.fetch_sub(1);
        log::err("[quorvel] second launch dropped: {}", served.error());
      }
    }
  });
}

void end_second_launch(const Result<Role>& role) {
  if (role) {
    // The running instance has our arguments; this process is done.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // Never an abort: no crash record for an instance that is merely busy.
  log::err("[quorvel] Quorvel is already running but did not take this launch: {}", role.error());
  std::fflush(nullptr);
  std::_Exit(1);
}

void hand_over_if_running(const std::string& identifier) {
  auto paths = paths_for(identifier);
  // Without a runtime folder the application says why and runs alone.
  if (!paths) return;
  int fd = ::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  int lock_error = errno;
  // Released again: the application takes it itself, and one that starts
  // meanwhile is handled there like any other second launch.
  ::close(fd);
  if (free || lock_error != EWOULDBLOCK) return;
  auto sent = forward(paths->socket, own_command_line(), working_folder());
  end_second_launch(sent ? Result<Role>(Role::Forwarded) : Result<Role>(fail(sent.error())));
}

}  // namespace quorvel::host::gtk::single_instance

namespace quorvel::host::gtk {

Result<std::filesystem::path> private_runtime_dir(const std::string& identifier) {
  const char* runtime = g_get_user_runtime_dir();
  if (!runtime || !*runtime) return fail("no runtime folder");
  std::filesystem::path dir = std::filesystem::path(runtime) / identifier;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail(dir.string() + " is not a folder of this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return dir;
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace quorvel::host::gtk
