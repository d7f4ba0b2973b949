#include "shell/crash_reporting.hpp"

#include "support/text.hpp"

#include "build_settings.hpp"
#include "support/http_client.hpp"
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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cerrno>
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

// The GNU build ID from a run of ELF notes, as lower-case hex; false when
// the notes hold none. Reads nothing outside [at, end).
bool read_build_id_notes(const unsigned char* at, const unsigned char* end, char (&out)[41]) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  while (static_cast<std::size_t>(end - at) >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) note;
    std::memcpy(&note, at, sizeof note);
    std::size_t name_size = (note.n_namesz + 3) & ~std::size_t{3};
    std::size_t desc_size = (note.n_descsz + 3) & ~std::size_t{3};
    const unsigned char* name = at + sizeof note;
    if (name_size > static_cast<std::size_t>(end - name)) break;
    const unsigned char* desc = name + name_size;
    if (desc_size > static_cast<std::size_t>(end - desc)) break;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
      std::size_t n = std::min<std::size_t>(note.n_descsz, 20);
      for (std::size_t b = 0; b < n; ++b) {
        out[2 * b] = DIGITS[desc[b] >> 4];
        out[2 * b + 1] = DIGITS[desc[b] & 0xF];
      }
      out[2 * n] = '\0';
      return true;
    }
    at = desc + desc_size;
  }
  return false;
}

void read_build_id(const dl_phdr_info* info, char (&out)[41]) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    if (read_build_id_notes(at, at + ph.p_memsz, out)) return;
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

// The calling thread's frames, innermost first, from the frame that holds
// `from` (a return address) outwards: the reporting machinery's own frames,
// however the compiler arranged them, are left out.
[[gnu::noinline]] std::vector<std::uint64_t> frames_from(const void* from) {
  void* raw[MAX_FRAMES + 16];
  int n = backtrace(raw, static_cast<int>(std::size(raw)));
  int first = 1;  // not found: all but this helper's own
  for (int i = 0; i < n; ++i) {
    if (raw[i] == from) {
      first = i;
      break;
    }
  }
  std::vector<std::uint64_t> frames;
  for (int i = first; i < n && frames.size() < MAX_FRAMES; ++i)
    frames.push_back(reinterpret_cast<std::uintptr_t>(raw[i]));
  return frames;
}

// Stops the compiler from turning the call before it into a jump, so the
// function that calls this keeps a frame of its own in the stack.
inline void keep_own_frame() {
  asm volatile("" ::: "memory");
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

// Tags as "key value" lines, copied whenever they change, so that the crash
// handler finds them without allocating. `version` is odd while a copy is
// being made; a crash in the middle of one leaves them out.
struct TagText {
  std::atomic<unsigned> version{0};
  char text[1024] = {};
};

// The calling thread's scope tags, and the open dictation's request ids.
thread_local constinit TagText SCOPE_TAGS;
TagText DICTATION_TAGS;

void write_tags(TagText& to, const std::map<std::string, std::string>& tags) {
  to.version.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::size_t size = 0;
  for (const auto& [key, value] : tags) {
    std::string line = key + " " + value + "\n";
    for (auto& c : line)
      if (static_cast<unsigned char>(c) < 0x20 && &c != &line.back()) c = '?';
    if (size + line.size() >= sizeof to.text) break;
    std::memcpy(to.text + size, line.data(), line.size());
    size += line.size();
  }
  to.text[size] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  to.version.fetch_add(1, std::memory_order_acq_rel);
}

void set_scope_tag(const std::string& key, std::string value) {
  SCOPE.tags[key] = std::move(value);
  write_tags(SCOPE_TAGS, SCOPE.tags);
}

// Called with DICTATION's lock held.
void mirror_dictation_tags() {
  std::map<std::string, std::string> tags;
  if (const auto& active = DICTATION.active) {
    tags["client_request_id"] = active->client_request_id;
    tags["request_id"] = active->client_request_id;
    if (!active->server_request_id.empty()) {
      tags["server_request_id"] = active->server_request_id;
      tags["request_id"] = active->server_request_id;
    }
  }
  write_tags(DICTATION_TAGS, tags);
}

}  // namespace

// ---- the client: a bounded queue and one sender thread -----------------------

class Client {
 public:
  struct Envelope {
    std::string event_id;
    std::string item_type;
    std::string payload;
    // Runs on the sender thread with the service's answer: its HTTP status,
    // or 0 when none came.
    std::function<void(int status)> on_answer;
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
        int status = send(next);
        if (next.on_answer) next.on_answer(status);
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
  // The answer's status, 0 when there was none.
  int send(const Envelope& envelope) {
    auto http = http_client::shared_client();
    if (!http) return 0;
    nlohmann::ordered_json header = {
        {"event_id", envelope.event_id}, {"dsn", dsn_.text}, {"sent_at", rfc3339_now()}};
    nlohmann::ordered_json item = {{"type", envelope.item_type}, {"length", envelope.payload.size()}};
    std::string body = to_text(header) + "\n" + to_text(item) + "\n" + envelope.payload + "\n";
    auto response = http->send({.method = "POST",
                                .url = dsn_.envelope_url,
                                .headers = {{"X-Sentry-Auth", auth_}},
                                .body = http_client::Body{std::move(body), "application/x-sentry-envelope"},
                                .timeout = send_timeout_});
    return response ? response->status : 0;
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

// Called straight from the public reporting functions, which keep their
// own frames (keep_own_frame): the stack starts at the one that reported.
[[gnu::noinline]] void send_message(Client& client, std::string_view level, std::string_view message) {
  const void* reporter = __builtin_return_address(0);
  if (!sampled(ERROR_SAMPLE_RATE)) return;
  std::string id = new_event_id();
  Json event = client.base_event(id, now_seconds());
  event["level"] = level;
  event["message"] = {{"formatted", message}};
  attach_stacktrace(event, frames_from(reporter));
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
// A fatal signal or an uncaught exception writes a small record with nothing
// but async-signal-safe calls, into a path and buffers prepared at start; the
// next start sends it as a fatal event and deletes it once the service has
// taken it or refused it for good.

struct FatalSignal {
  int number;
  const char* name;
};
constexpr std::array<FatalSignal, 5> FATAL_SIGNALS = {
    {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}}};

constexpr std::size_t MAX_FATAL_MESSAGE = 512;
constexpr std::size_t MAPS_LINE = 512;
// The next starts add a line per try and perhaps the event id; the handler
// leaves them that much room below the size limit.
constexpr std::size_t RECORD_RESERVE = 1024;
constexpr std::size_t MAX_TRIES = 10;
constexpr std::chrono::hours MAX_RECORD_AGE{24 * 7};

// Text built without allocation, for the signal handler.
class FixedText {
 public:
  void clear() { size_ = 0; }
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
  char buffer_[MAX_CRASH_RECORD_BYTES - RECORD_RESERVE];
  std::size_t size_ = 0;
};

// An image a crashed frame lies in, found in /proc/self/maps at crash time.
struct CrashImage {
  std::uintptr_t header = 0;      // where its first page (the ELF header) is mapped
  std::uintptr_t header_end = 0;  // the end of that mapping
  unsigned long long inode = 0;
  char device[16] = {};
  char name[MAX_IMAGE_NAME] = {};
};

struct CrashCapture {
  char path[PATH_MAX] = {};
  char release[128] = {};
  char event_id[33] = {};  // made at start, so a record and every send of it share one id
  std::atomic<bool> armed{false};
  std::atomic<bool> written{false};
  // Set once the process is on its way out; a handler run then only ends it.
  std::atomic<bool> ending{false};
  // The thread that is running a handler ours displaced, 0 when none is.
  std::atomic<pid_t> chaining{0};
  std::chrono::milliseconds flush_timeout{0};
  std::array<struct sigaction, FATAL_SIGNALS.size()> previous{};
  // Handlers installed in front of ours after start, now behind it.
  std::array<struct sigaction, FATAL_SIGNALS.size()> displaced{};
  std::array<std::atomic<bool>, FATAL_SIGNALS.size()> has_displaced{};
  std::terminate_handler previous_terminate = nullptr;
  void* alt_stack = nullptr;
  std::size_t alt_stack_size = 0;
  std::atomic<bool> has_fatal_message{false};
  char fatal_message[MAX_FATAL_MESSAGE] = {};
  // The handler's working memory, made at start: it may not allocate.
  FixedText text;
  std::array<CrashImage, MAX_FRAMES> images{};
  char maps_chunk[4096] = {};
  char maps_line[MAPS_LINE] = {};
  TagText tags_copy;
};

CrashCapture CRASH;
std::mutex INIT_MUTEX;

// The tags' lines as "tag=key value", left out when a writer was busy with
// them at the moment of the crash.
void add_tags(FixedText& text, const TagText& tags) {
  unsigned before = tags.version.load(std::memory_order_acquire);
  if (before & 1u) return;
  std::memcpy(CRASH.tags_copy.text, tags.text, sizeof tags.text);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (tags.version.load(std::memory_order_acquire) != before) return;
  CRASH.tags_copy.text[sizeof CRASH.tags_copy.text - 1] = '\0';
  const char* line = CRASH.tags_copy.text;
  while (*line) {
    const char* end = line;
    while (*end && *end != '\n') ++end;
    if (static_cast<std::size_t>(end - line) + 8 > text.room()) return;
    text.add("tag=");
    for (const char* c = line; c < end; ++c) {
      char one[2] = {*c, '\0'};
      text.add_clean(one);
    }
    text.add("\n");
    line = *end ? end + 1 : end;
  }
}

// ---- images at crash time, from /proc/self/maps ----------------------------

std::uintptr_t parse_hex_field(const char*& at) {
  std::uintptr_t value = 0;
  for (;; ++at) {
    char c = *at;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<std::uintptr_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
    } else {
      return value;
    }
  }
}

void skip_spaces(const char*& at) {
  while (*at == ' ') ++at;
}

bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

struct MapsScan {
  const std::uintptr_t* frames;
  int frame_count;
  int* image_of;  // per frame, an index into CRASH.images or -1
  int image_count = 0;
  bool candidate = false;
  CrashImage current;
};

// One line: "start-end perms offset dev inode   path". A file's mappings
// follow the one of its first page, whose ELF header tells the rest.
void scan_maps_line(MapsScan& scan, const char* line) {
  const char* at = line;
  std::uintptr_t start = parse_hex_field(at);
  if (*at++ != '-') return;
  std::uintptr_t end = parse_hex_field(at);
  skip_spaces(at);
  bool readable = *at == 'r';
  while (*at && *at != ' ') ++at;
  skip_spaces(at);
  std::uintptr_t offset = parse_hex_field(at);
  skip_spaces(at);
  const char* device = at;
  while (*at && *at != ' ') ++at;
  std::size_t device_size = static_cast<std::size_t>(at - device);
  skip_spaces(at);
  unsigned long long inode = 0;
  for (; *at >= '0' && *at <= '9'; ++at) inode = inode * 10 + static_cast<unsigned long long>(*at - '0');
  skip_spaces(at);
  const char* name = at;

  char dev[sizeof CrashImage::device] = {};
  for (std::size_t i = 0; i < device_size && i + 1 < sizeof dev; ++i) dev[i] = device[i];
  bool file = inode != 0 || same_text(name, "[vdso]");
  if (offset == 0 && readable && file && *name) {
    scan.candidate = true;
    scan.current = CrashImage{};
    scan.current.header = start;
    scan.current.header_end = end;
    scan.current.inode = inode;
    copy_text(scan.current.device, sizeof scan.current.device, dev);
    copy_text(scan.current.name, sizeof scan.current.name, name);
  } else if (!scan.candidate || inode == 0 || inode != scan.current.inode ||
             !same_text(dev, scan.current.device)) {
    return;
  }
  for (int i = 0; i < scan.frame_count; ++i) {
    if (scan.image_of[i] >= 0 || scan.frames[i] < start || scan.frames[i] >= end) continue;
    int index = 0;
    while (index < scan.image_count &&
           CRASH.images[static_cast<std::size_t>(index)].header != scan.current.header)
      ++index;
    if (index == scan.image_count) {
      if (static_cast<std::size_t>(index) >= CRASH.images.size()) continue;
      CRASH.images[static_cast<std::size_t>(index)] = scan.current;
      ++scan.image_count;
    }
    scan.image_of[i] = index;
  }
}

// Reads the map with plain system calls, a chunk at a time; returns how many
// of CRASH.images it filled.
int scan_maps(const std::uintptr_t* frames, int frame_count, int* image_of) {
  for (int i = 0; i < frame_count; ++i) image_of[i] = -1;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  MapsScan scan{frames, frame_count, image_of};
  std::size_t length = 0;
  for (;;) {
    ssize_t n = ::read(fd, CRASH.maps_chunk, sizeof CRASH.maps_chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = CRASH.maps_chunk[i];
      if (c == '\n') {
        CRASH.maps_line[length] = '\0';
        scan_maps_line(scan, CRASH.maps_line);
        length = 0;
      } else if (length + 1 < sizeof CRASH.maps_line) {
        CRASH.maps_line[length++] = c;
      }
    }
  }
  ::close(fd);
  return scan.image_count;
}

// Where an image found in the map is loaded, how large it is and its build
// ID, read from its mapped ELF header; only memory inside the header's own
// mapping is read.
bool elf_facts(const CrashImage& image, std::uintptr_t& addr, std::uintptr_t& size, char (&build_id)[41]) {
  build_id[0] = '\0';
  const std::uintptr_t base = image.header, limit = image.header_end;
  if (limit - base < sizeof(ElfW(Ehdr))) return false;
  ElfW(Ehdr) header;
  std::memcpy(&header, reinterpret_cast<const void*>(base), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  std::uintptr_t table = base + header.e_phoff;
  if (header.e_phoff > limit - base || header.e_phnum * sizeof(ElfW(Phdr)) > limit - table) return false;
  std::uintptr_t bias = 0, lo = UINTPTR_MAX, hi = 0;
  bool biased = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < header.e_phnum; ++i) {
      ElfW(Phdr) ph;
      std::memcpy(&ph, reinterpret_cast<const void*>(table + static_cast<std::uintptr_t>(i) * sizeof ph),
                  sizeof ph);
      if (pass == 0 && ph.p_type == PT_LOAD) {
        // The first loaded segment maps the file from its start.
        if (!biased) bias = base - (ph.p_vaddr - ph.p_offset);
        biased = true;
        lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
        hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
      } else if (pass == 1 && ph.p_type == PT_NOTE && biased) {
        std::uintptr_t at = bias + ph.p_vaddr;
        if (at < base || at > limit || ph.p_memsz > limit - at) continue;
        const auto* notes = reinterpret_cast<const unsigned char*>(at);
        if (read_build_id_notes(notes, notes + ph.p_memsz, build_id)) break;
      }
    }
  }
  if (!biased || hi <= lo) return false;
  addr = bias + lo;
  size = hi - lo;
  return true;
}

struct SignalFacts {
  int number = 0;
  const char* name = nullptr;
  int code = 0;
  pid_t sender = 0;  // another process that sent the signal, or 0
};

void write_crash_record(const char* kind, const SignalFacts* signal, const char* exception_type,
                        void* const* frames, int frame_count) {
  int fd = ::open(CRASH.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  FixedText& text = CRASH.text;
  text.clear();
  text.add(CRASH_RECORD_MAGIC.data());
  text.add("\nevent_id=");
  text.add(CRASH.event_id);
  text.add("\nrelease=");
  text.add(CRASH.release);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  text.add("\ntime=");
  text.add_number(now.tv_sec);
  text.add("\nkind=");
  text.add(kind);
  if (signal) {
    text.add("\nsignal=");
    text.add_number(signal->number);
    text.add("\nsignal_name=");
    text.add(signal->name);
    text.add("\ncode=");
    text.add_number(signal->code);
    if (signal->sender != 0) {
      text.add("\nsender_pid=");
      text.add_number(signal->sender);
    }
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
  if (CRASH.has_fatal_message.load(std::memory_order_acquire)) {
    text.add("\nmessage=");
    text.add_clean(CRASH.fatal_message);
  }
  text.add("\n");
  // The open dictation's ids first; the crashed thread's own tags after
  // them win where both name one.
  add_tags(text, DICTATION_TAGS);
  add_tags(text, SCOPE_TAGS);
  // Whole lines only, so that a full buffer still leaves a readable record.
  constexpr std::size_t IMAGE_LINE = 64 + MAX_IMAGE_NAME;
  std::uintptr_t addresses[MAX_FRAMES];
  int count = std::min(frame_count, MAX_FRAMES);
  for (int i = 0; i < count; ++i) addresses[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
  for (int i = 0; i < count && text.room() > 32; ++i) {
    text.add("frame=");
    text.add_hex(addresses[i]);
    text.add("\n");
  }
  int image_of[MAX_FRAMES];
  int images = scan_maps(addresses, count, image_of);
  for (int i = 0; i < images; ++i) {
    std::uintptr_t addr = 0, size = 0;
    char build_id[41];
    if (!elf_facts(CRASH.images[static_cast<std::size_t>(i)], addr, size, build_id)) continue;
    if (text.room() < IMAGE_LINE) break;
    text.add("image=");
    text.add_hex(addr);
    text.add(" ");
    text.add_hex(size);
    text.add(" ");
    text.add(build_id[0] ? build_id : "-");
    text.add(" ");
    text.add_clean(CRASH.images[static_cast<std::size_t>(i)].name);
    text.add("\n");
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Hands the signal to whoever had it before we did, normally the default
// action that ends the process; it is delivered when the handler returns.
void end_with(int number, std::size_t index) {
  CRASH.ending.store(true);
  struct sigaction previous = CRASH.previous[index];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  sigaction(number, &previous, nullptr);
  raise(number);
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  std::size_t index = 0;
  while (index < FATAL_SIGNALS.size() && FATAL_SIGNALS[index].number != number) ++index;
  if (index == FATAL_SIGNALS.size()) return;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  const bool handed_back = CRASH.chaining.load() == self;
  std::uintptr_t interrupted = 0;
#if defined(__x86_64__)
  interrupted = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
  bool wrote = false;
  if (CRASH.armed.load() && !CRASH.written.exchange(true)) {
    wrote = true;
    SignalFacts facts{number, FATAL_SIGNALS[index].name, info ? info->si_code : 0, 0};
    // kill, sigqueue or tgkill from another process: nothing faulted here.
    if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL) &&
        info->si_pid != ::getpid())
      facts.sender = info->si_pid;
    // backtrace was prepared at start, so it neither loads nor allocates here.
    void* frames[MAX_FRAMES + 8];
    int count = backtrace(frames, static_cast<int>(std::size(frames)));
    // The crash starts at the interrupted instruction, below this handler
    // and the kernel's signal frame.
    int first = std::min(count, 1);
    for (int i = 0; interrupted != 0 && i < count; ++i) {
      if (reinterpret_cast<std::uintptr_t>(frames[i]) == interrupted) {
        first = i;
        break;
      }
    }
    write_crash_record("signal", &facts, nullptr, frames + first, std::min(count - first, MAX_FRAMES));
  }
  // A handler installed after ours (the web engine's) may expect this fault
  // and recover from it; one that does not hands the signal back to its
  // predecessor, this function, and the process ends once both return.
  if (!handed_back && !CRASH.ending.load() && CRASH.has_displaced[index].load()) {
    const struct sigaction& other = CRASH.displaced[index];
    CRASH.chaining.store(self);
    if (other.sa_flags & SA_SIGINFO)
      other.sa_sigaction(number, info, context);
    else
      other.sa_handler(number);
    CRASH.chaining.store(0);
    if (CRASH.ending.load()) return;
    // It dealt with the signal: no crash after all.
    if (wrote) {
      ::unlink(CRASH.path);
      CRASH.written.store(false);
    }
    return;
  }
  end_with(number, index);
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
    write_crash_record(type.empty() ? "terminate" : "exception", nullptr,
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

bool lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
  bool plain_id =
      fields[2] == "-" || (fields[2].size() <= 40 && fields[2].size() % 2 == 0 && lower_hex(fields[2]));
  if (!addr || !size || !plain_id || line.empty()) return std::nullopt;
  return CrashRecord::Image{*addr, *size, fields[2] == "-" ? "" : std::string(fields[2]), std::string(line)};
}

Json crash_event(Client& client, const CrashRecord& record) {
  Json event =
      client.base_event(record.event_id, record.time > 0 ? static_cast<double>(record.time) : now_seconds());
  event["level"] = "fatal";
  if (!record.release.empty()) event["release"] = record.release;
  Json exception;
  if (record.kind == "signal") {
    Json signal = {{"number", record.signal}, {"name", record.signal_name}};
    if (record.code) signal["code"] = *record.code;
    std::string value = fmt::format("Fatal signal {} ({})", record.signal, record.signal_name);
    Json data = Json::object();
    if (record.sender_pid != 0) {
      // Sent by someone else: the stack shows where this process happened to be.
      value = fmt::format("Signal {} ({}) sent by process {}", record.signal, record.signal_name,
                          record.sender_pid);
      data = {{"fault", false}, {"sender_pid", record.sender_pid}};
    } else if (record.code) {
      data = {{"fault", *record.code > 0}};
    }
    if (!record.message.empty()) value = record.message;
    exception = {
        {"type", record.signal_name},
        {"value", value},
        {"mechanism",
         {{"type", "signalhandler"}, {"handled", false}, {"meta", {{"signal", std::move(signal)}}}}}};
    if (!data.empty()) exception["mechanism"]["data"] = std::move(data);
  } else {
    exception = {{"type", record.type.empty() ? "std::terminate" : record.type},
                 {"value", record.type.empty() ? "std::terminate was called" : "Uncaught exception"},
                 {"mechanism", {{"type", "terminate"}, {"handled", false}}}};
  }
  if (!record.frames.empty()) exception["stacktrace"] = stacktrace_json(record.frames);
  event["exception"] = {{"values", Json::array({exception})}};
  if (!record.tags.empty()) event["tags"] = record.tags;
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

// Adds lines to a kept record; false when they could not be written.
bool append_to_record(const std::filesystem::path& file, const std::string& lines) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < lines.size()) {
    ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == lines.size();
}

enum class EntryKind { Missing, File, Folder, Other };

EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return EntryKind::Missing;
  if (S_ISREG(info.st_mode)) return EntryKind::File;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

// Anything in the place of a record that is not a plain file: a folder is
// moved out of the way, so it is mentioned once and not at every start;
// anything else (a FIFO, a socket, a link) is removed.
void clear_non_record(const std::filesystem::path& dir, const std::filesystem::path& path, EntryKind kind) {
  std::error_code ec;
  std::string name = path.filename().string();
  if (kind == EntryKind::Folder) {
    auto aside = dir / fmt::format("set-aside-{}-{}-{}", name, static_cast<long long>(std::time(nullptr)),
                                   static_cast<long long>(::getpid()));
    std::filesystem::rename(path, aside, ec);
    if (ec)
      log::err("[quorvel] crash record {} skipped: a folder, not a record ({})", name, ec.message());
    else
      log::err("[quorvel] crash record {} set aside as {}: a folder, not a record", name,
               aside.filename().string());
    return;
  }
  std::filesystem::remove(path, ec);
  log::err("[quorvel] crash record {} removed: not a regular file", name);
}

// Records left by earlier processes: the newest crash and any that the
// service did not accept before. Each stays on disk until the service takes
// it or refuses it for good, or until it has been tried for long enough.
void send_pending_crashes(Client& client, const std::filesystem::path& dir) {
  std::error_code ec;
  auto fresh = dir / CRASH_FILE_NAME;
  if (EntryKind kind = entry_kind(fresh); kind == EntryKind::File) {
    // Out of the crash handler's way, so a crash of this process cannot
    // overwrite a record that is still on its way.
    for (int n = 0; n < 100; ++n) {
      auto kept =
          dir / fmt::format("{}.{}-{}-{}", CRASH_FILE_NAME, static_cast<long long>(std::time(nullptr)),
                            static_cast<long long>(::getpid()), n);
      if (std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) continue;
      std::filesystem::rename(fresh, kept, ec);
      break;
    }
  } else if (kind != EntryKind::Missing) {
    // The crash handler could not write its record there.
    clear_non_record(dir, fresh, kind);
  }
  std::vector<std::filesystem::path> pending;
  const std::string prefix = std::string(CRASH_FILE_NAME) + ".";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) pending.push_back(it->path());
  }
  std::ranges::sort(pending);
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const auto& file : pending) {
    std::string name = file.filename().string();
    if (EntryKind kind = entry_kind(file); kind != EntryKind::File) {
      if (kind != EntryKind::Missing) clear_non_record(dir, file, kind);
      continue;
    }
    auto text = read_crash_record_file(file);
    auto record = text ? parse_crash_record(*text) : Result<CrashRecord>(fail(text.error()));
    if (!record) {
      log::err("[quorvel] crash record {} discarded: {}", name, record.error());
      std::filesystem::remove(file, ec);
      continue;
    }
    // Counted from the first try, not from the crash: a record that waited
    // for the next start has not been retried yet.
    std::int64_t since = record->attempts.empty() ? now_secs : record->attempts.front();
    if (record->attempts.size() >= MAX_TRIES) {
      log::err("[quorvel] crash record {} dropped: not accepted after {} tries", name, MAX_TRIES);
      std::filesystem::remove(file, ec);
      continue;
    }
    if (now_secs - since > std::chrono::duration_cast<std::chrono::seconds>(MAX_RECORD_AGE).count()) {
      log::err("[quorvel] crash record {} dropped: not accepted within {} days", name,
               MAX_RECORD_AGE.count() / 24);
      std::filesystem::remove(file, ec);
      continue;
    }
    // Records of releases that made no id get one now, kept with them, so
    // that a send whose answer was lost is known again when it comes back.
    std::string lines;
    if (record->event_id.empty()) {
      record->event_id = new_event_id();
      lines += "event_id=" + record->event_id + "\n";
    }
    lines += fmt::format("attempt={}\n", now_secs);
    (void)append_to_record(file, lines);
    Json event = crash_event(client, *record);
    client.enqueue({record->event_id, "event", to_text(event), [file, name](int status) {
                      std::error_code gone;
                      if (status >= 200 && status < 300) {
                        std::filesystem::remove(file, gone);
                      } else if (status >= 400 && status < 500 && status != 429) {
                        log::err("[quorvel] crash record {} dropped: the service refused it (status {})",
                                 name, status);
                        std::filesystem::remove(file, gone);
                      }
                    }});
  }
}

struct sigaction crash_action() {
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return action;
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_fatal_signal;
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
  std::string id = new_event_id();
  std::memcpy(CRASH.event_id, id.c_str(), id.size() + 1);
  CRASH.flush_timeout = options.crash_flush_timeout;
  CRASH.written = false;
  CRASH.ending = false;
  // The first call loads the unwinder; later ones, in the handler, do not.
  void* primer[1];
  (void)backtrace(primer, 1);

  // A stack overflow on this thread still gets its record written; the
  // threads the program starts get stacks of their own.
  std::size_t alt_size = std::max<std::size_t>(SIGSTKSZ, ScopedSignalStack::SIZE);
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) &&
      (CRASH.alt_stack = std::malloc(alt_size))) {
    stack_t stack{};
    stack.ss_sp = CRASH.alt_stack;
    stack.ss_size = alt_size;
    if (sigaltstack(&stack, nullptr) != 0) {
      std::free(CRASH.alt_stack);
      CRASH.alt_stack = nullptr;
    }
  }
  struct sigaction action = crash_action();
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    CRASH.has_displaced[i] = false;
    sigaction(FATAL_SIGNALS[i].number, &action, &CRASH.previous[i]);
  }
  CRASH.previous_terminate = std::set_terminate(on_terminate);
  CRASH.armed = true;
}

void disarm_crash_capture() {
  if (!CRASH.armed.exchange(false)) return;
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    const struct sigaction& back = CRASH.has_displaced[i] ? CRASH.displaced[i] : CRASH.previous[i];
    sigaction(FATAL_SIGNALS[i].number, &back, nullptr);
    CRASH.has_displaced[i] = false;
  }
  std::set_terminate(CRASH.previous_terminate);
  if (CRASH.alt_stack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(CRASH.alt_stack);
    CRASH.alt_stack = nullptr;
  }
  CRASH.written = false;
  CRASH.ending = false;
  CRASH.has_fatal_message = false;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

// ---- public operations -----------------------------------------------------

Result<std::string> read_crash_record_file(const std::filesystem::path& file) {
  // Never blocks: a FIFO put where a record belongs is refused, not waited on.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(errno == ELOOP ? "not a regular file" : "cannot be read");
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  std::string text(MAX_CRASH_RECORD_BYTES + 1, '\0');
  std::size_t done = 0;
  bool failed = false;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return fail("cannot be read");
  text.resize(done);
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
    if (key == "tag") {
      auto space = value.find(' ');
      if (space == 0 || space == std::string_view::npos || !plain_token(value.substr(0, space)))
        return fail("a tag that is not a name and a value");
      record.tags[std::string(value.substr(0, space))] = value.substr(space + 1);
      continue;
    }
    if (key == "attempt") {
      auto secs = whole_number<std::int64_t>(value);
      if (!secs || *secs <= 0) return fail("an attempt that is not a positive whole number");
      record.attempts.push_back(*secs);
      continue;
    }
    if (!seen.insert(key).second) return fail(fmt::format("`{}` twice", key));
    if (key == "release") {
      if (!plain_token(value)) return fail("a release that is not a plain name");
      record.release = value;
    } else if (key == "event_id") {
      if (value.size() != 32 || !lower_hex(value))
        return fail("an event id that is not 32 hexadecimal digits");
      record.event_id = value;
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
    } else if (key == "code") {
      auto code = whole_number<int>(value);
      if (!code) return fail("a signal code that is not a whole number");
      record.code = *code;
    } else if (key == "sender_pid") {
      auto pid = whole_number<int>(value);
      if (!pid || *pid <= 0) return fail("a sender that is not a process id");
      record.sender_pid = *pid;
    } else if (key == "message") {
      record.message = value;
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
  set_scope_tag("request_id", std::string(id));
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
    mirror_dictation_tags();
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
  mirror_dictation_tags();
}

void finish_dictation() {
  std::optional<ActiveDictation> finished;
  {
    std::lock_guard lock(DICTATION.mutex);
    finished = std::exchange(DICTATION.active, std::nullopt);
    mirror_dictation_tags();
  }
  if (finished) finish_transaction(std::move(finished->transaction));
}

void capture_paste_error(std::string_view message) {
  Client* client = running();
  if (!client) return;
  set_scope_tag("pipeline_stage", "paste");
  {
    std::lock_guard lock(DICTATION.mutex);
    if (const auto& active = DICTATION.active) {
      set_scope_tag("request_id", active->server_request_id.empty() ? active->client_request_id
                                                                    : active->server_request_id);
      set_scope_tag("client_request_id", active->client_request_id);
    }
  }
  send_message(*client, "error", message);
  keep_own_frame();
}

void capture_message(std::string_view message) {
  if (Client* client = running()) send_message(*client, "error", message);
  keep_own_frame();
}

void reassert_crash_handlers() {
  std::lock_guard lock(INIT_MUTEX);
  if (!CRASH.armed.load()) return;
  struct sigaction ours = crash_action();
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction now {};
    if (sigaction(FATAL_SIGNALS[i].number, nullptr, &now) != 0 || is_ours(now)) continue;
    struct sigaction displaced {};
    if (sigaction(FATAL_SIGNALS[i].number, &ours, &displaced) != 0) continue;
    bool callable = (displaced.sa_flags & SA_SIGINFO)
                        ? displaced.sa_sigaction != nullptr
                        : displaced.sa_handler != SIG_DFL && displaced.sa_handler != SIG_IGN;
    if (!callable) continue;
    CRASH.displaced[i] = displaced;
    CRASH.has_displaced[i].store(true);
  }
}

void record_fatal_error(std::string_view text) {
  if (!CRASH.armed.load()) return;
  std::size_t n = std::min(text.size(), sizeof CRASH.fatal_message - 1);
  for (std::size_t i = 0; i < n; ++i)
    CRASH.fatal_message[i] = static_cast<unsigned char>(text[i]) < 0x20 ? '?' : text[i];
  CRASH.fatal_message[n] = '\0';
  CRASH.has_fatal_message.store(true, std::memory_order_release);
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
    mirror_dictation_tags();
  }
  SCOPE = Scope{};
  write_tags(SCOPE_TAGS, {});
}

}  // namespace quorvel::crash_reporting
