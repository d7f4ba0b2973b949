#include "shell/crash_reporting.hpp"

#include "support/text.hpp"

#include "build_settings.hpp"
#include "shell/http_client.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"

#include <curl/curl.h>
#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <typeinfo>

namespace quorvel::crash_reporting {

using Json = nlohmann::json;

DictationSlot DICTATION;
std::atomic<Client*> GUARD{nullptr};

namespace {

std::string make_release() {
  std::string product(build_settings::PRODUCT_NAME);
  for (auto& c : product) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return product + "@" + std::string(build_settings::VERSION);
}

}  // namespace

const std::string RELEASE = make_release();

namespace {

constexpr std::string_view ENVIRONMENT = "production";
constexpr double ERROR_SAMPLE_RATE = 1.0;
constexpr double TRACES_SAMPLE_RATE = 1.0;
constexpr std::size_t MAX_BREADCRUMBS = 100;
constexpr std::string_view SDK_NAME = "quorvel.native";
constexpr const char* CRASH_FILE_NAME = "pending-crash-report";
constexpr std::string_view CRASH_RECORD_MAGIC = "quorvel-crash 1";

// ---- small helpers ---------------------------------------------------------

double now_seconds() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
         1e6;
}

std::string rfc3339_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, millis);
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return engine;
}

std::string hex_of(const std::array<unsigned char, 16>& bytes, std::size_t count) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 0xF]);
  }
  return out;
}

std::array<unsigned char, 16> random_bytes() {
  std::array<unsigned char, 16> bytes{};
  std::uint64_t a = rng()(), b = rng()();
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(a >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  }
  return bytes;
}

// A version-4 UUID without dashes, the service's event id form.
std::string new_event_id() {
  auto bytes = random_bytes();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return hex_of(bytes, 16);
}
std::string new_trace_id() {
  return hex_of(random_bytes(), 16);
}
std::string new_span_id() {
  return hex_of(random_bytes(), 8);
}

bool sampled(double rate) {
  if (rate >= 1.0) return true;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng()) < rate;
}

// Texts from outside (paste errors) may hold broken UTF-8; a report is
// still sent, with the broken bytes replaced.
std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string to_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json os_and_device_contexts() {
  Json contexts = Json::object();
  utsname info{};
  if (uname(&info) == 0) {
    contexts["os"] = {{"name", info.sysname}, {"kernel_version", info.release}};
    contexts["device"] = {{"arch", info.machine}};
  }
  return contexts;
}

// ---- the calling thread's scope ---------------------------------------------

// ---- stack traces ------------------------------------------------------------
//
// Frames are instruction addresses only; the service symbolicates them with
// the release's debug files, found by each loaded image's build ID.

constexpr int MAX_FRAMES = 48;
constexpr std::size_t MAX_IMAGES = 512;
constexpr std::size_t MAX_IMAGE_NAME = 160;

struct LoadedImage {
  std::uintptr_t addr = 0;
  std::uintptr_t size = 0;
  char build_id[41] = {};  // hex of at most 20 bytes, "" when the image has none
  char name[MAX_IMAGE_NAME] = {};
};

struct ImageTable {
  std::array<LoadedImage, MAX_IMAGES> images{};
  std::size_t count = 0;
};

void copy_text(char* to, std::size_t capacity, const char* from) {
  std::size_t n = 0;
  for (; from && from[n] && n + 1 < capacity; ++n) to[n] = from[n];
  to[n] = '\0';
}

// The GNU build ID from an image's notes, as lower-case hex.
void read_build_id(const dl_phdr_info* info, char (&out)[41]) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const unsigned char* name = at + sizeof note;
      const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        std::size_t n = std::min<std::size_t>(note.n_descsz, 20);
        for (std::size_t b = 0; b < n; ++b) {
          out[2 * b] = DIGITS[desc[b] >> 4];
          out[2 * b + 1] = DIGITS[desc[b] & 0xF];
        }
        out[2 * n] = '\0';
        return;
      }
      at = next;
    }
  }
}

// Every image loaded now. Not for the crash handler: the loader's lock is
// taken, so the handler uses a table made at start instead.
void collect_images(ImageTable& table) {
  table.count = 0;
  static const std::string SELF = [] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }();
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& t = *static_cast<ImageTable*>(data);
        if (t.count >= t.images.size()) return 1;
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
          hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
        }
        if (hi <= lo) return 0;
        LoadedImage& image = t.images[t.count++];
        image = LoadedImage{};
        image.addr = info->dlpi_addr + lo;
        image.size = hi - lo;
        read_build_id(info, image.build_id);
        // The program itself has no name here.
        const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : SELF.c_str();
        copy_text(image.name, sizeof image.name, name);
        return 0;
      },
      &table);
}

const LoadedImage* image_at(const ImageTable& table, std::uintptr_t address) {
  for (std::size_t i = 0; i < table.count; ++i) {
    const LoadedImage& image = table.images[i];
    if (address >= image.addr && address - image.addr < image.size) return &image;
  }
  return nullptr;
}

// The service's debug identifier of an ELF image: the first 16 bytes of the
// build ID as a little-endian GUID.
std::string debug_id_of(std::string_view build_id) {
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < build_id.size(); ++i) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes[i] = static_cast<unsigned char>(digit(build_id[2 * i]) << 4 | digit(build_id[2 * i + 1]));
  }
  std::reverse(bytes.begin(), bytes.begin() + 4);
  std::reverse(bytes.begin() + 4, bytes.begin() + 6);
  std::reverse(bytes.begin() + 6, bytes.begin() + 8);
  std::string hex = hex_of(bytes, 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string hex_address(std::uint64_t address) {
  return fmt::format("{:#x}", address);
}

// Innermost frame first, as captured.
Json stacktrace_json(const std::vector<std::uint64_t>& frames) {
  Json list = Json::array();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    list.push_back({{"instruction_addr", hex_address(*it)}});
  return {{"frames", std::move(list)}};
}

Json image_json(const CrashRecord::Image& image) {
  return {{"type", "elf"},
          {"code_file", image.name},
          {"image_addr", hex_address(image.addr)},
          {"image_size", image.size},
          {"code_id", image.build_id},
          {"debug_id", debug_id_of(image.build_id)}};
}

// The images the frames lie in, each once.
std::vector<CrashRecord::Image> images_of(const ImageTable& table, const std::vector<std::uint64_t>& frames) {
  std::vector<CrashRecord::Image> out;
  for (auto frame : frames) {
    const LoadedImage* image = image_at(table, frame);
    if (!image) continue;
    if (std::ranges::any_of(out, [&](const auto& o) { return o.addr == image->addr; })) continue;
    out.push_back({image->addr, image->size, image->build_id, image->name});
  }
  return out;
}

// The calling thread's frames, innermost first, without this helper's own.
[[gnu::noinline]] std::vector<std::uint64_t> current_frames(int skip) {
  void* raw[MAX_FRAMES + 8];
  int n = backtrace(raw, static_cast<int>(std::size(raw)));
  std::vector<std::uint64_t> frames;
  for (int i = skip + 1; i < n && frames.size() < MAX_FRAMES; ++i)
    frames.push_back(reinterpret_cast<std::uintptr_t>(raw[i]));
  return frames;
}

// ---- the calling thread's scope (continued) ----------------------------------

struct Breadcrumb {
  double timestamp;
  std::string category;
  std::string message;
};

struct Scope {
  std::map<std::string, std::string> tags;
  std::deque<Breadcrumb> breadcrumbs;
};

thread_local Scope SCOPE;

}  // namespace

// ---- the client: a bounded queue and one sender thread -----------------------

class Client {
 public:
  struct Envelope {
    std::string event_id;
    std::string item_type;
    std::string payload;
    // Runs on the sender thread once the service took the report.
    std::function<void()> on_accepted;
  };

  Client(Dsn dsn, const Options& options)
      : dsn_(std::move(dsn)),
        capacity_(std::max<std::size_t>(options.queue_capacity, 1)),
        send_timeout_(options.send_timeout),
        auth_(fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=quorvel/{}", dsn_.public_key,
                          build_settings::VERSION)),
        contexts_(os_and_device_contexts()) {}

  Status start() {
    return spawn_named("quorvel-report-sender", [this] { run(); });
  }

  // Never waits for the network: a full queue drops the report.
  void enqueue(Envelope envelope) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= capacity_) return;
      queue_.push_back(std::move(envelope));
    }
    work_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    // The sender cannot wait for itself (a crash on that thread).
    if (std::this_thread::get_id() == sender_id_.load()) return false;
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return exited_ || (queue_.empty() && !in_flight_); });
  }

  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    idle_.wait(lock, [&] { return exited_; });
  }

  // Fields every event and transaction carries.
  Json base_event(const std::string& event_id, double timestamp) const {
    return {{"event_id", event_id},       {"timestamp", timestamp},
            {"platform", "native"},       {"release", RELEASE},
            {"environment", ENVIRONMENT}, {"sdk", {{"name", SDK_NAME}, {"version", build_settings::VERSION}}},
            {"contexts", contexts_}};
  }

 private:
  void run() {
    sender_id_.store(std::this_thread::get_id());
    for (;;) {
      Envelope next;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        next = std::move(queue_.front());
        queue_.pop_front();
        in_flight_ = true;
      }
      try {
        if (send(next) && next.on_accepted) next.on_accepted();
      } catch (...) {
        // Best effort: a report that cannot be built or sent is dropped.
      }
      {
        std::lock_guard lock(mutex_);
        in_flight_ = false;
      }
      idle_.notify_all();
    }
    // Notified under the lock: once stop() sees `exited_` the client may be
    // deleted, so nothing here touches it after the unlock.
    std::lock_guard lock(mutex_);
    queue_.clear();
    exited_ = true;
    idle_.notify_all();
  }

  // Failures stay here: reports are best effort and never reach the app.
  // True when the service accepted the report.
  bool send(const Envelope& envelope) {
    auto http = http_client::shared_client();
    if (!http) return false;
    nlohmann::ordered_json header = {
        {"event_id", envelope.event_id}, {"dsn", dsn_.text}, {"sent_at", rfc3339_now()}};
    nlohmann::ordered_json item = {{"type", envelope.item_type}, {"length", envelope.payload.size()}};
    std::string body = to_text(header) + "\n" + to_text(item) + "\n" + envelope.payload + "\n";
    auto response = http->send({.method = "POST",
                                .url = dsn_.envelope_url,
                                .headers = {{"X-Sentry-Auth", auth_}},
                                .body = http_client::Body{std::move(body), "application/x-sentry-envelope"},
                                .timeout = send_timeout_});
    return response && response->status >= 200 && response->status < 300;
  }

  const Dsn dsn_;
  const std::size_t capacity_;
  const std::chrono::milliseconds send_timeout_;
  const std::string auth_;
  const Json contexts_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Envelope> queue_;
  bool in_flight_ = false;
  bool stopping_ = false;
  bool exited_ = false;
  std::atomic<std::thread::id> sender_id_{};
};

namespace {

Client* running() {
  return GUARD.load(std::memory_order_acquire);
}

// The frames of the thread that reports, with the images they lie in.
void attach_stacktrace(Json& event, const std::vector<std::uint64_t>& frames) {
  if (frames.empty()) return;
  auto table = std::make_unique<ImageTable>();
  collect_images(*table);
  Json thread = {{"current", true}, {"crashed", false}, {"stacktrace", stacktrace_json(frames)}};
  if (const std::string& name = current_thread_name(); !name.empty()) thread["name"] = name;
  event["threads"] = {{"values", Json::array({std::move(thread)})}};
  Json images = Json::array();
  for (const auto& image : images_of(*table, frames)) images.push_back(image_json(image));
  event["debug_meta"] = {{"images", std::move(images)}};
}

// Called only through the public reporting functions, so the frames of
// this function and its caller are left out.
[[gnu::noinline]] void send_message(Client& client, std::string_view level, std::string_view message) {
  if (!sampled(ERROR_SAMPLE_RATE)) return;
  std::string id = new_event_id();
  Json event = client.base_event(id, now_seconds());
  event["level"] = level;
  event["message"] = {{"formatted", message}};
  attach_stacktrace(event, current_frames(2));
  if (!SCOPE.tags.empty()) event["tags"] = SCOPE.tags;
  if (!SCOPE.breadcrumbs.empty()) {
    Json values = Json::array();
    for (const auto& crumb : SCOPE.breadcrumbs)
      values.push_back(
          {{"timestamp", crumb.timestamp}, {"category", crumb.category}, {"message", crumb.message}});
    event["breadcrumbs"] = {{"values", std::move(values)}};
  }
  client.enqueue({std::move(id), "event", to_text(event)});
}

Transaction start_transaction(std::string name, std::string op) {
  Transaction t;
  t.name = std::move(name);
  t.op = std::move(op);
  t.trace_id = new_trace_id();
  t.span_id = new_span_id();
  t.start_timestamp = now_seconds();
  t.sampled = running() != nullptr && sampled(TRACES_SAMPLE_RATE);
  return t;
}

void finish_transaction(Transaction transaction) {
  Client* client = running();
  if (!client || !transaction.sampled) return;
  std::string id = new_event_id();
  Json event = client->base_event(id, now_seconds());
  event["type"] = "transaction";
  event["transaction"] = transaction.name;
  event["transaction_info"] = {{"source", "custom"}};
  event["start_timestamp"] = transaction.start_timestamp;
  event["contexts"]["trace"] = {
      {"trace_id", transaction.trace_id}, {"span_id", transaction.span_id}, {"op", transaction.op}};
  event["tags"] = transaction.tags;
  Json spans = Json::array();
  for (const auto& s : transaction.spans)
    spans.push_back({{"trace_id", s.trace_id},
                     {"span_id", s.span_id},
                     {"parent_span_id", s.parent_span_id},
                     {"op", s.op},
                     {"description", s.description},
                     {"start_timestamp", s.start_timestamp},
                     {"timestamp", s.timestamp}});
  event["spans"] = std::move(spans);
  client->enqueue({std::move(id), "transaction", to_text(event)});
}

// ---- crashes -----------------------------------------------------------------
//
// A fatal signal or an uncaught exception writes a small fixed record with
// nothing but async-signal-safe calls into a path prepared at start; the next
// start sends it as a fatal event and deletes it.

struct FatalSignal {
  int number;
  const char* name;
};
constexpr std::array<FatalSignal, 5> FATAL_SIGNALS = {
    {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}}};

struct CrashCapture {
  char path[PATH_MAX] = {};
  char release[128] = {};
  std::atomic<bool> armed{false};
  std::atomic<bool> written{false};
  std::chrono::milliseconds flush_timeout{0};
  std::array<struct sigaction, FATAL_SIGNALS.size()> previous{};
  std::terminate_handler previous_terminate = nullptr;
  void* alt_stack = nullptr;
  // The images loaded at start, for the handler, which may not ask the loader.
  ImageTable images;
};

CrashCapture CRASH;
std::mutex INIT_MUTEX;

// Text built without allocation, for the signal handler.
class FixedText {
 public:
  void add(const char* text) {
    while (*text && size_ < sizeof buffer_) buffer_[size_++] = *text++;
  }
  // Keeps the record one value per line.
  void add_clean(const char* text) {
    for (; *text && size_ < sizeof buffer_; ++text)
      buffer_[size_++] = static_cast<unsigned char>(*text) < 0x20 ? '?' : *text;
  }
  void add_number(long long value) {
    char digits[24];
    int count = 0;
    unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (value < 0) add("-");
    while (count > 0 && size_ < sizeof buffer_) buffer_[size_++] = digits[--count];
  }
  void add_hex(std::uint64_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    char digits[16];
    int count = 0;
    do {
      digits[count++] = DIGITS[value & 0xF];
      value >>= 4;
    } while (value != 0);
    add("0x");
    while (count > 0 && size_ < sizeof buffer_) buffer_[size_++] = digits[--count];
  }
  std::size_t room() const { return sizeof buffer_ - size_; }
  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }

 private:
  char buffer_[MAX_CRASH_RECORD_BYTES];
  std::size_t size_ = 0;
};

void write_crash_record(const char* kind, int signal_number, const char* signal_name,
                        const char* exception_type, void* const* frames, int frame_count) {
  int fd = ::open(CRASH.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  FixedText text;
  text.add(CRASH_RECORD_MAGIC.data());
  text.add("\nrelease=");
  text.add(CRASH.release);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  text.add("\ntime=");
  text.add_number(now.tv_sec);
  text.add("\nkind=");
  text.add(kind);
  if (signal_number != 0) {
    text.add("\nsignal=");
    text.add_number(signal_number);
    text.add("\nsignal_name=");
    text.add(signal_name);
  }
  if (exception_type) {
    text.add("\ntype=");
    text.add_clean(exception_type);
  }
  char thread_name[17] = {};
  if (prctl(PR_GET_NAME, thread_name, 0, 0, 0) == 0 && thread_name[0]) {
    text.add("\nthread=");
    text.add_clean(thread_name);
  }
  text.add("\n");
  // Whole lines only, so that a full buffer still leaves a readable record.
  constexpr std::size_t IMAGE_LINE = 64 + MAX_IMAGE_NAME;
  for (int i = 0; i < frame_count && text.room() > 32; ++i) {
    text.add("frame=");
    text.add_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    text.add("\n");
  }
  for (int i = 0; i < frame_count; ++i) {
    auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    const LoadedImage* image = image_at(CRASH.images, address);
    if (!image) continue;
    bool listed = false;
    for (int j = 0; j < i && !listed; ++j)
      listed = image_at(CRASH.images, reinterpret_cast<std::uintptr_t>(frames[j])) == image;
    if (listed) continue;
    if (text.room() < IMAGE_LINE) break;
    text.add("image=");
    text.add_hex(image->addr);
    text.add(" ");
    text.add_hex(image->size);
    text.add(" ");
    text.add(image->build_id[0] ? image->build_id : "-");
    text.add(" ");
    text.add_clean(image->name);
    text.add("\n");
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void on_fatal_signal(int number, siginfo_t*, void* context) {
  std::size_t index = 0;
  while (index < FATAL_SIGNALS.size() && FATAL_SIGNALS[index].number != number) ++index;
  if (index == FATAL_SIGNALS.size()) return;
  if (CRASH.armed.load() && !CRASH.written.exchange(true)) {
    // backtrace was prepared at start, so it neither loads nor allocates here.
    void* frames[MAX_FRAMES + 8];
    int count = backtrace(frames, static_cast<int>(std::size(frames)));
    // The crash starts at the interrupted instruction, below this handler
    // and the kernel's signal frame.
    int first = std::min(count, 1);
#if defined(__x86_64__)
    auto pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    for (int i = 0; i < count; ++i) {
      if (frames[i] == pc) {
        first = i;
        break;
      }
    }
#else
    (void)context;
#endif
    write_crash_record("signal", number, FATAL_SIGNALS[index].name, nullptr, frames + first,
                       std::min(count - first, MAX_FRAMES));
  }
  // Hand the signal back to whoever had it before, normally the default
  // action that ends the process; it is delivered when this handler returns.
  struct sigaction previous = CRASH.previous[index];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  sigaction(number, &previous, nullptr);
  raise(number);
}

[[noreturn]] void on_terminate() {
  if (CRASH.armed.load() && !CRASH.written.exchange(true)) {
    // The type only: an exception's text may quote what it was parsing.
    std::string type;
    if (std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* readable = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
      type = status == 0 && readable ? readable : info->name();
      std::free(readable);
    }
    void* frames[MAX_FRAMES + 1];
    int count = backtrace(frames, static_cast<int>(std::size(frames)));
    write_crash_record(type.empty() ? "terminate" : "exception", 0, nullptr,
                       type.empty() ? nullptr : type.c_str(), frames + std::min(count, 1),
                       std::max(count - 1, 0));
  }
  (void)flush(CRASH.flush_timeout);
  if (CRASH.previous_terminate) CRASH.previous_terminate();
  std::abort();
}

bool plain_token(std::string_view text) {
  return !text.empty() && text.size() < 128 &&
         std::ranges::all_of(text, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// The whole text as a number of that type, or nothing.
template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> whole_hex(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0x<address> 0x<size> <build ID or -> <name>"
std::optional<CrashRecord::Image> parse_image(std::string_view line) {
  std::array<std::string_view, 3> fields;
  for (auto& field : fields) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    field = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  if (!fields[0].starts_with("0x") || !fields[1].starts_with("0x")) return std::nullopt;
  auto addr = whole_hex(fields[0].substr(2));
  auto size = whole_hex(fields[1].substr(2));
  bool plain_id = fields[2] == "-" || (fields[2].size() <= 40 && fields[2].size() % 2 == 0 &&
                                       std::ranges::all_of(fields[2], [](char c) {
                                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                                       }));
  if (!addr || !size || !plain_id || line.empty()) return std::nullopt;
  return CrashRecord::Image{*addr, *size, fields[2] == "-" ? "" : std::string(fields[2]), std::string(line)};
}

Json crash_event(Client& client, const CrashRecord& record) {
  std::string id = new_event_id();
  Json event = client.base_event(id, record.time > 0 ? static_cast<double>(record.time) : now_seconds());
  event["level"] = "fatal";
  if (!record.release.empty()) event["release"] = record.release;
  Json exception;
  if (record.kind == "signal") {
    exception = {{"type", record.signal_name},
                 {"value", fmt::format("Fatal signal {} ({})", record.signal, record.signal_name)},
                 {"mechanism",
                  {{"type", "signalhandler"},
                   {"handled", false},
                   {"meta", {{"signal", {{"number", record.signal}, {"name", record.signal_name}}}}}}}};
  } else {
    exception = {{"type", record.type.empty() ? "std::terminate" : record.type},
                 {"value", record.type.empty() ? "std::terminate was called" : "Uncaught exception"},
                 {"mechanism", {{"type", "terminate"}, {"handled", false}}}};
  }
  if (!record.frames.empty()) exception["stacktrace"] = stacktrace_json(record.frames);
  event["exception"] = {{"values", Json::array({exception})}};
  if (!record.images.empty()) {
    Json images = Json::array();
    for (const auto& image : record.images) images.push_back(image_json(image));
    event["debug_meta"] = {{"images", std::move(images)}};
  }
  if (!record.thread.empty()) {
    Json thread = {{"name", record.thread}, {"crashed", true}, {"current", true}};
    event["threads"] = {{"values", Json::array({thread})}};
  }
  return event;
}

// Records left by earlier processes: the newest crash and any that the
// service did not accept before. Each stays on disk until it is accepted.
void send_pending_crashes(Client& client, const std::filesystem::path& dir) {
  std::error_code ec;
  auto fresh = dir / CRASH_FILE_NAME;
  if (std::filesystem::is_regular_file(fresh, ec)) {
    // Out of the crash handler's way, so a crash of this process cannot
    // overwrite a record that is still on its way.
    for (int n = 0; n < 100; ++n) {
      auto kept =
          dir / fmt::format("{}.{}-{}-{}", CRASH_FILE_NAME, static_cast<long long>(std::time(nullptr)),
                            static_cast<long long>(::getpid()), n);
      if (std::filesystem::exists(kept, ec)) continue;
      std::filesystem::rename(fresh, kept, ec);
      break;
    }
  }
  std::vector<std::filesystem::path> pending;
  const std::string prefix = std::string(CRASH_FILE_NAME) + ".";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) pending.push_back(it->path());
  }
  std::ranges::sort(pending);
  for (const auto& file : pending) {
    std::string name = file.filename().string();
    auto text = read_crash_record_file(file);
    auto record = text ? parse_crash_record(*text) : Result<CrashRecord>(fail(text.error()));
    if (!record) {
      log::err("[quorvel] crash record {} discarded: {}", name, record.error());
      std::filesystem::remove(file, ec);
      continue;
    }
    Json event = crash_event(client, *record);
    std::string id = event["event_id"];
    client.enqueue({std::move(id), "event", to_text(event), [file] {
                      std::error_code gone;
                      std::filesystem::remove(file, gone);
                    }});
  }
}

void arm_crash_capture(Client& client, const Options& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.crash_dir, ec);
  if (!ec) std::filesystem::permissions(options.crash_dir, std::filesystem::perms::owner_all, ec);
  if (ec) {
    log::err("[quorvel] crash capture unavailable: {}", ec.message());
    return;
  }
  auto file = options.crash_dir / CRASH_FILE_NAME;
  send_pending_crashes(client, options.crash_dir);

  std::string path = file.string();
  if (path.size() >= sizeof CRASH.path || RELEASE.size() >= sizeof CRASH.release) {
    log::err("[quorvel] crash capture unavailable: crash record path too long");
    return;
  }
  std::memcpy(CRASH.path, path.c_str(), path.size() + 1);
  std::memcpy(CRASH.release, RELEASE.c_str(), RELEASE.size() + 1);
  CRASH.flush_timeout = options.crash_flush_timeout;
  CRASH.written = false;
  collect_images(CRASH.images);
  // The first call loads the unwinder; later ones, in the handler, do not.
  void* primer[1];
  (void)backtrace(primer, 1);

  // A stack overflow on this thread still gets its record written.
  std::size_t alt_size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
  if ((CRASH.alt_stack = std::malloc(alt_size))) {
    stack_t stack{};
    stack.ss_sp = CRASH.alt_stack;
    stack.ss_size = alt_size;
    if (sigaltstack(&stack, nullptr) != 0) {
      std::free(CRASH.alt_stack);
      CRASH.alt_stack = nullptr;
    }
  }
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i)
    sigaction(FATAL_SIGNALS[i].number, &action, &CRASH.previous[i]);
  CRASH.previous_terminate = std::set_terminate(on_terminate);
  CRASH.armed = true;
}

void disarm_crash_capture() {
  if (!CRASH.armed.exchange(false)) return;
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i)
    sigaction(FATAL_SIGNALS[i].number, &CRASH.previous[i], nullptr);
  std::set_terminate(CRASH.previous_terminate);
  if (CRASH.alt_stack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(CRASH.alt_stack);
    CRASH.alt_stack = nullptr;
  }
  CRASH.written = false;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

// ---- public operations -----------------------------------------------------

Result<std::string> read_crash_record_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot be read");
  std::string text(MAX_CRASH_RECORD_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_CRASH_RECORD_BYTES)
    return fail(fmt::format("larger than {} bytes", MAX_CRASH_RECORD_BYTES));
  return text;
}

Result<CrashRecord> parse_crash_record(std::string_view text) {
  if (text.size() > MAX_CRASH_RECORD_BYTES)
    return fail(fmt::format("larger than {} bytes", MAX_CRASH_RECORD_BYTES));
  auto first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != CRASH_RECORD_MAGIC)
    return fail("not a crash record");
  text.remove_prefix(first + 1);
  if (!text.empty() && text.back() != '\n') return fail("the record was cut short");
  CrashRecord record;
  std::set<std::string_view> seen;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return fail("a line without a value");
    std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "frame") {
      if (record.frames.size() >= MAX_FRAMES) return fail("too many frames");
      auto address = value.starts_with("0x") ? whole_hex(value.substr(2)) : std::nullopt;
      if (!address) return fail("a frame that is not an address");
      record.frames.push_back(*address);
      continue;
    }
    if (key == "image") {
      if (record.images.size() >= MAX_FRAMES) return fail("too many images");
      auto image = parse_image(value);
      if (!image) return fail("an image line that is not address, size, build ID and name");
      record.images.push_back(std::move(*image));
      continue;
    }
    if (!seen.insert(key).second) return fail(fmt::format("`{}` twice", key));
    if (key == "release") {
      if (!plain_token(value)) return fail("a release that is not a plain name");
      record.release = value;
    } else if (key == "time") {
      auto secs = whole_number<std::int64_t>(value);
      if (!secs || *secs <= 0) return fail("a time that is not a positive whole number");
      record.time = *secs;
    } else if (key == "kind") {
      if (value != "signal" && value != "exception" && value != "terminate") return fail("an unknown kind");
      record.kind = value;
    } else if (key == "signal") {
      auto number = whole_number<int>(value);
      if (!number || *number <= 0 || *number > 64) return fail("a signal that is not a signal number");
      record.signal = *number;
    } else if (key == "signal_name") {
      if (!plain_token(value)) return fail("a signal name that is not a plain name");
      record.signal_name = value;
    } else if (key == "type") {
      record.type = value;
    } else if (key == "thread") {
      record.thread = value;
    }
    // Keys of newer releases are skipped.
  }
  if (record.kind.empty()) return fail("no kind");
  if (record.kind == "signal" && (record.signal == 0 || record.signal_name.empty()))
    return fail("a signal crash without its signal");
  return record;
}

Result<Dsn> parse_dsn(std::string_view address) {
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK)
    return fail("not a URL");
  auto part = [&](CURLUPart which) -> std::string {
    char* raw = nullptr;
    if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK || !raw) return {};
    std::string text(raw);
    curl_free(raw);
    return text;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  std::string key = part(CURLUPART_USER);
  std::string host = part(CURLUPART_HOST);
  std::string port = part(CURLUPART_PORT);
  std::string path = part(CURLUPART_PATH);

  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host)))
    return fail("the scheme must be https");
  if (key.size() != 32 || !std::ranges::all_of(key, [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return fail("the public key must be 32 hexadecimal digits");
  if (host.empty()) return fail("no host");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string project = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash);  // "" or "/base"
  if (project.empty() || !std::ranges::all_of(project, [](unsigned char c) { return std::isdigit(c) != 0; }))
    return fail("the path must end in the project number");

  std::string authority = host + (port.empty() ? "" : ":" + port);
  Dsn dsn;
  dsn.public_key = key;
  dsn.text = scheme + "://" + key + "@" + authority + prefix + "/" + project;
  dsn.envelope_url = scheme + "://" + authority + prefix + "/api/" + project + "/envelope/";
  return dsn;
}

// init runs before the host exists, so it finds the per-user cache folder
// the way the desktop adapter finds the per-application data folder.
std::filesystem::path default_crash_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (cache && *cache == '/') {
    base = cache;
  } else if (home && *home == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return {};
  }
  return base / build_settings::BUNDLE_ID;
}

void init() {
  init(Options{.dsn = std::string(build_settings::SENTRY_DSN), .crash_dir = default_crash_dir()});
}

void init(const Options& options) {
  std::lock_guard lock(INIT_MUTEX);
  std::string_view address = text::trim(options.dsn);
  if (address.empty()) {
    log::err("[quorvel] Sentry disabled (QUORVEL_SENTRY_DSN is empty)");
    return;
  }
  auto dsn = parse_dsn(address);
  if (!dsn) {
    log::err("[quorvel] Sentry disabled: QUORVEL_SENTRY_DSN is not a usable report address ({})",
             dsn.error());
    return;
  }
  if (running()) {
    log::err("[quorvel] Sentry init called twice");
    return;
  }
  auto client = std::make_unique<Client>(std::move(*dsn), options);
  if (auto started = client->start(); !started) {
    log::err("[quorvel] Sentry disabled: {}", started.error());
    return;
  }
  Client* kept = client.release();
  GUARD.store(kept, std::memory_order_release);
  log::err("[quorvel] Sentry enabled environment={} traces_sample_rate={}", ENVIRONMENT, TRACES_SAMPLE_RATE);
  if (!options.crash_dir.empty()) arm_crash_capture(*kept, options);
}

void bind_request_id(std::string_view id) {
  if (!running()) return;
  SCOPE.tags["request_id"] = std::string(id);
}

void begin_dictation(std::string_view client_request_id) {
  if (client_request_id.empty()) return;
  std::string id(client_request_id);
  bind_request_id(id);
  Transaction transaction = start_transaction("dictation", "ui.dictation");
  transaction.tags["request_id"] = id;
  transaction.tags["client_request_id"] = id;
  std::optional<ActiveDictation> previous;
  {
    std::lock_guard lock(DICTATION.mutex);
    previous = std::exchange(DICTATION.active, ActiveDictation{id, "", std::move(transaction)});
  }
  if (previous) finish_transaction(std::move(previous->transaction));
}

void set_server_request_id(std::string_view raw_id) {
  std::string id(text::trim(raw_id));
  if (id.empty()) return;
  bind_request_id(id);
  std::lock_guard lock(DICTATION.mutex);
  if (!DICTATION.active) return;
  DICTATION.active->server_request_id = id;
  DICTATION.active->transaction.tags["server_request_id"] = id;
  DICTATION.active->transaction.tags["request_id"] = id;
}

void finish_dictation() {
  std::optional<ActiveDictation> finished;
  {
    std::lock_guard lock(DICTATION.mutex);
    finished = std::exchange(DICTATION.active, std::nullopt);
  }
  if (finished) finish_transaction(std::move(finished->transaction));
}

void capture_paste_error(std::string_view message) {
  Client* client = running();
  if (!client) return;
  SCOPE.tags["pipeline_stage"] = "paste";
  {
    std::lock_guard lock(DICTATION.mutex);
    if (const auto& active = DICTATION.active) {
      SCOPE.tags["request_id"] =
          active->server_request_id.empty() ? active->client_request_id : active->server_request_id;
      SCOPE.tags["client_request_id"] = active->client_request_id;
    }
  }
  send_message(*client, "error", message);
}

void capture_message(std::string_view message) {
  if (Client* client = running()) send_message(*client, "error", message);
}

void add_breadcrumb(std::string_view category, std::string_view message) {
  if (!running()) return;
  SCOPE.breadcrumbs.push_back({now_seconds(), std::string(category), std::string(message)});
  while (SCOPE.breadcrumbs.size() > MAX_BREADCRUMBS) SCOPE.breadcrumbs.pop_front();
}

bool flush(std::chrono::milliseconds timeout) {
  Client* client = running();
  return client ? client->flush(timeout) : true;
}

namespace detail {

std::optional<Span> start_paste_span() {
  std::lock_guard lock(DICTATION.mutex);
  if (!DICTATION.active) return std::nullopt;
  const Transaction& parent = DICTATION.active->transaction;
  return Span{parent.trace_id, new_span_id(), parent.span_id, "ui.paste", "paste", now_seconds(), 0};
}

// A span that ends after its dictation was finished is dropped with it.
void finish_paste_span(Span span) noexcept {
  try {
    span.timestamp = now_seconds();
    std::lock_guard lock(DICTATION.mutex);
    if (DICTATION.active && DICTATION.active->transaction.span_id == span.parent_span_id)
      DICTATION.active->transaction.spans.push_back(std::move(span));
  } catch (...) {
    // Runs while a paste unwinds; a lost span is better than a second throw.
  }
}

}  // namespace detail

void reset_for_tests() {
  std::lock_guard lock(INIT_MUTEX);
  disarm_crash_capture();
  if (Client* client = GUARD.exchange(nullptr)) {
    client->stop();
    delete client;
  }
  {
    std::lock_guard dictation(DICTATION.mutex);
    DICTATION.active.reset();
  }
  SCOPE = Scope{};
}

}  // namespace quorvel::crash_reporting
