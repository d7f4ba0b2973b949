#include "updater/linux/linux_installer.hpp"

#include "shell/http_client.hpp"
#include "support/log.hpp"
#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

extern char** environ;

namespace quorvel::updater::linux_installer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MOVE_FAILED = "Failed to move the new app into place";

std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// Digits only, with an optional leading "+": anything else gives no total.
std::optional<std::uint64_t> content_length(const std::vector<http_client::Header>& headers) {
  for (const auto& h : headers) {
    if (h.name.size() != 14 || strncasecmp(h.name.c_str(), "content-length", 14) != 0) continue;
    std::string_view v = h.value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t total = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
      total = total * 10 + digit;
    }
    return total;
  }
  return std::nullopt;
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

bool default_writable(const fs::path& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return std::nullopt;
}

// Runs a program from an argument vector (no shell) and gives its exit code.
Result<int> run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
    return fail(std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  if (!WIFEXITED(status)) return fail("the helper was stopped by a signal");
  return WEXITSTATUS(status);
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

class LinuxInstaller final : public Installer {
 public:
  explicit LinuxInstaller(Settings settings) : settings_(std::move(settings)) {
    if (!settings_.writable) settings_.writable = default_writable;
  }

  Result<std::string> download(const AvailableUpdate& update, const ChunkFn& on_chunk,
                               const FinishFn& on_finish) override {
    auto client = http_client::shared_client();
    if (!client) return fail(client.error());
    std::string package;
    http_client::Request request;
    request.url = update.download_url;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", settings_.user_agent}};
    request.connect_timeout = settings_.connect_timeout;
    request.low_speed = http_client::Request::LowSpeed{1, settings_.stall_period};
    // A package may take long on a slow line; only a stalled one fails.
    request.no_overall_limit = true;
    std::optional<std::optional<std::uint64_t>> total;
    request.on_body = [&](long status, const std::vector<http_client::Header>& headers,
                          std::string_view chunk) {
      if (status < 200 || status > 299) return;
      if (!total) total = content_length(headers);
      package.append(chunk);
      if (on_chunk) on_chunk(chunk.size(), *total);
    };
    auto response = client->send(request);
    if (!response)
      return fail(fmt::format("error sending request: {} for url ({})", response.error().message,
                              update.download_url));
    if (response->status < 200 || response->status > 299)
      return fail(fmt::format("`Download request failed with status: {} {}`", response->status,
                              reason_phrase(response->status)));
    if (on_finish) on_finish();
    if (auto verified = minisign::verify(package, update.signature, settings_.public_key); !verified)
      return fail(verified.error());
    return package;
  }

  Status install(const std::string& package) override {
    auto prefix = this->prefix();
    if (!prefix) return fail(prefix.error());
    const fs::path parent = prefix->parent_path();
    const bool parent_writable = settings_.writable(parent) && settings_.writable(*prefix);

    std::error_code ec;
    fs::path fresh;
    if (parent_writable) fresh = make_temp_dir(parent, ".quorvel-update-");
    // Beside the prefix when we may write there; otherwise anywhere ours,
    // and the privileged move carries it over.
    if (fresh.empty()) fresh = make_temp_dir(fs::temp_directory_path(ec), "quorvel-update-");
    if (fresh.empty())
      return fail(std::string("cannot create a folder for the update: ") + std::strerror(errno));

    auto cleanup = [&] { fs::remove_all(fresh, ec); };
    if (auto extracted = extract_package(package, fresh); !extracted) {
      cleanup();
      return fail(extracted.error());
    }
    // A tree without the program would leave nothing to start.
    if (!fs::is_regular_file(fresh / "bin" / settings_.executable_name, ec)) {
      cleanup();
      return fail(fmt::format("The update package holds no bin/{}", settings_.executable_name));
    }
    ::chmod(fresh.c_str(), 0755);

    Status swapped = parent_writable ? swap(fresh, *prefix) : fail("permission denied");
    if (!swapped && (swapped.error() == "permission denied")) swapped = privileged_swap(fresh, *prefix);
    cleanup();
    if (!swapped) return swapped;
    fs::last_write_time(*prefix, fs::file_time_type::clock::now(), ec);
    return ok();
  }

  Status relaunch() override {
    auto prefix = this->prefix();
    if (!prefix) return fail(prefix.error());
    fs::path program = *prefix / "bin" / settings_.executable_name;
    auto args = own_arguments();
    if (args.empty()) args.emplace_back();
    args[0] = program.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail(fmt::format("{}: {}", program.string(), std::strerror(errno)));
  }

 private:
  Result<fs::path> prefix() const {
    if (!settings_.prefix.empty()) return settings_.prefix;
    return running_prefix();
  }

  static fs::path make_temp_dir(const fs::path& in, std::string_view stem) {
    if (in.empty()) return {};
    std::string pattern = (in / (std::string(stem) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
  }

  // Old tree aside, new tree in, old tree gone; put back on a failed second step.
  static Status swap(const fs::path& fresh, const fs::path& prefix) {
    const fs::path old = prefix.parent_path() / (".quorvel-old-" + random_suffix());
    if (::rename(prefix.c_str(), old.c_str()) != 0) {
      if (errno == EACCES || errno == EPERM) return fail("permission denied");
      return fail(fmt::format("cannot move {} aside: {}", prefix.string(), std::strerror(errno)));
    }
    if (::rename(fresh.c_str(), prefix.c_str()) != 0) {
      int err = errno;
      (void)::rename(old.c_str(), prefix.c_str());
      return fail(fmt::format("cannot move the new tree to {}: {}", prefix.string(), std::strerror(err)));
    }
    std::error_code ec;
    fs::remove_all(old, ec);
    return ok();
  }

  Status privileged_swap(const fs::path& fresh, const fs::path& prefix) const {
    auto pkexec = first_existing(settings_.pkexec_candidates);
    if (!pkexec) {
      log::err("[zenuk] update install: no privilege helper found");
      return fail(std::string(MOVE_FAILED));
    }
    const fs::path old = prefix.parent_path() / (".quorvel-old-" + random_suffix());
    auto argv = privileged_swap_argv(*pkexec, fresh, prefix, old);
    if (argv.empty()) return fail(std::string(MOVE_FAILED));
    auto code = run_program(argv);
    std::error_code ec;
    bool moved = code && *code == 0 && !fs::exists(fresh, ec) &&
                 fs::is_regular_file(prefix / "bin" / settings_.executable_name, ec);
    if (!moved) {
      log::err("[zenuk] update install: privileged move ended with {}",
               code ? fmt::format("exit code {}", *code) : code.error());
      return fail(std::string(MOVE_FAILED));
    }
    return ok();
  }

  Settings settings_;
};

}  // namespace

Result<fs::path> running_prefix() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running program: " + ec.message());
  std::string text = exe.string();
  if (text.ends_with(" (deleted)")) exe = text.substr(0, text.size() - 10);
  // Only an installed tree is replaced, never whatever folder a developer
  // runs a build from.
  if (exe.parent_path().filename() != "bin")
    return fail(fmt::format("{} is not installed in a bin/ folder; it cannot update itself", exe.string()));
  return exe.parent_path().parent_path();
}

std::vector<std::string> privileged_swap_argv(const fs::path& pkexec, const fs::path& fresh,
                                              const fs::path& prefix, const fs::path& old) {
  // find runs its -exec steps one after another, each only when the one
  // before succeeded, all under one authorisation and without a shell. It
  // would replace "{}" inside an argument, so such paths are not passed.
  for (const auto* p : {&fresh, &prefix, &old})
    if (p->string().find("{}") != std::string::npos) return {};
  auto find = first_existing({"/usr/bin/find", "/bin/find"}).value_or("/usr/bin/find");
  auto mv = first_existing({"/usr/bin/mv", "/bin/mv"}).value_or("/bin/mv");
  auto rm = first_existing({"/usr/bin/rm", "/bin/rm"}).value_or("/bin/rm");
  return {pkexec.string(),
          find.string(),
          "/",
          "-maxdepth",
          "0",
          "-exec",
          mv.string(),
          "-T",
          "--",
          prefix.string(),
          old.string(),
          ";",
          "-exec",
          mv.string(),
          "-T",
          "--",
          fresh.string(),
          prefix.string(),
          ";",
          "-exec",
          rm.string(),
          "-rf",
          "--",
          old.string(),
          ";"};
}

std::shared_ptr<Installer> make(Settings settings) {
  return std::make_shared<LinuxInstaller>(std::move(settings));
}

}  // namespace quorvel::updater::linux_installer

namespace quorvel::updater {

std::shared_ptr<Installer> make_installer(const Config& config) {
  linux_installer::Settings s;
  s.public_key = config.pubkey;
  s.user_agent = user_agent(config);
  s.connect_timeout = config.connect_timeout;
  s.stall_period = config.stall_period;
  return linux_installer::make(std::move(s));
}

}  // namespace quorvel::updater
