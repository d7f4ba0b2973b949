#pragma once

// The process tree a bench starts and how it is read from /proc: its
// processes, their CPU and memory, and when it first goes quiet.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// `args` (the program's path first) in the environment `envp`, its output
// dropped; -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& args, char* const* envp) {
  const std::string& path = args.at(0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return spawn(args, envp.data());
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stat fields after the command name, which may itself hold spaces.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;  // f[0] is field 3 (state)
}

// The root and every process below it (WebKit's web and network processes).
inline std::vector<pid_t> tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string name = d.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto f = stat_fields(std::stoi(name));
    if (f.size() > 1) children.emplace(std::stoi(f[1]), std::stoi(name));
  }
  std::vector<pid_t> all{root};
  for (size_t i = 0; i < all.size(); ++i) {
    auto [a, b] = children.equal_range(all[i]);
    for (auto it = a; it != b; ++it) all.push_back(it->second);
  }
  return all;
}

inline std::string comm(pid_t pid) {
  std::string c = slurp("/proc/" + std::to_string(pid) + "/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

struct Counters {
  double cpu_s = 0;   // utime + stime of each process, its ended threads included
  double run_ns = 0;  // run time of the live threads, for the finer idle watch
};

inline Counters counters(pid_t pid) {
  Counters c;
  auto f = stat_fields(pid);
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (f.size() > 12) c.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / tick;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream sched(slurp(t.path() / "schedstat"));
    double ns = 0;
    if (sched >> ns) c.run_ns += ns;
  }
  return c;
}

inline std::map<pid_t, Counters> sample(pid_t root) {
  std::map<pid_t, Counters> m;
  for (pid_t p : tree(root)) m[p] = counters(p);
  return m;
}

// USS counts a library's clean pages only while no other process maps them,
// so it moves with whatever else runs WebKit on the machine; the dirty part
// and the web process's own share are printed beside it for that reason.
struct Memory {
  double uss_mb = 0, pss_mb = 0, dirty_mb = 0, web_uss_mb = 0;
  int processes = 0;
};

inline Memory memory(pid_t root) {
  Memory m;
  for (pid_t p : tree(root)) {
    std::istringstream in(slurp("/proc/" + std::to_string(p) + "/smaps_rollup"));
    const bool web = comm(p).rfind("WebKitWebProces", 0) == 0;
    bool any = false;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string key;
      double kb = 0;
      if (!(fields >> key >> kb)) continue;
      if (key == "Pss:") m.pss_mb += kb / 1024, any = true;
      if (key == "Private_Clean:" || key == "Private_Dirty:") {
        m.uss_mb += kb / 1024;
        if (web) m.web_uss_mb += kb / 1024;
      }
      if (key == "Private_Dirty:") m.dirty_mb += kb / 1024;
    }
    m.processes += any;
  }
  return m;
}

inline bool has_web_process(pid_t root) {
  for (pid_t p : tree(root))
    if (comm(p).rfind("WebKitWebProces", 0) == 0) return true;
  return false;
}

// Seconds from `start` until the whole tree, web process included, spent
// under 3 % of a core over 300 ms; the quiet stretch's start is the answer.
inline std::optional<double> until_quiet(pid_t root, Clock::time_point start, double limit_s = 60) {
  const auto step = std::chrono::milliseconds(100);
  std::vector<std::pair<double, double>> marks;  // (seconds since start, run ns)
  while (seconds_since(start) < limit_s) {
    std::this_thread::sleep_for(step);
    if (!has_web_process(root)) {
      marks.clear();
      continue;
    }
    double ns = 0;
    for (const auto& [pid, c] : sample(root)) ns += c.run_ns;
    marks.emplace_back(seconds_since(start), ns);
    if (marks.size() < 4) continue;
    const auto& [t0, ns0] = marks[marks.size() - 4];
    const auto& [t1, ns1] = marks.back();
    if (ns1 - ns0 < 0.03 * (t1 - t0) * 1e9) return t0;
  }
  return std::nullopt;
}

inline void stop(pid_t root) {
  auto all = tree(root);
  for (pid_t p : all) ::kill(p, SIGTERM);
  for (int i = 0; i < 30 && ::waitpid(root, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (pid_t p : all) ::kill(p, SIGKILL);
  ::waitpid(root, nullptr, 0);
}

}  // namespace quorvel::bench
