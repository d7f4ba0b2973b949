// The module's public operations: start-up, the calling thread's scope and
// its tags, dictation transactions and paste spans, reported messages with
// their stack traces.

#include "shell/crash_reporting.hpp"

#include "shell/crash_internal.hpp"
#include "support/text.hpp"

#include "build_settings.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"

#include <execinfo.h>
#include <link.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <random>

namespace quorvel::crash_reporting {

// Reports messages and dictation timings to the service. init starts a Client and publishes it in
// GUARD; while GUARD is null nothing is sent. Tags and breadcrumbs belong to the calling thread's
// SCOPE, while the one open dictation is shared by all threads in DICTATION, under its mutex.
// begin_dictation opens a transaction, paste spans and the server's id are added to it, and
// finish_dictation or the next begin_dictation sends it. Events are built as JSON and handed to
// Client::enqueue. Tag changes are also mirrored as plain text into SCOPE_TAGS and DICTATION_TAGS
// for the crash handler.
DictationSlot DICTATION;
// Owns the client once init has stored it. Only reset_for_tests takes it out and frees it, so in a
// normal run a pointer from running() stays valid until the process ends.
std::atomic<Client*> GUARD{nullptr};

namespace {

std::string make_release() {
  std::string product(build_settings::PRODUCT_NAME);
  for (auto& c : product) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return product + "@" + std::string(build_settings::VERSION);
}

}  // namespace

const std::string RELEASE = make_release();

std::mutex INIT_MUTEX;

namespace {

std::mt19937_64& rng() {
  // Each thread has its own engine, so ids are drawn without a lock. Two 32-bit draws are joined
  // to fill the 64-bit seed.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return engine;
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

// A rate of 1 or more answers without drawing a number. The distribution starts at 0 and the
// comparison is strict, so a rate of 0 lets nothing through.
bool sampled(double rate) {
  if (rate >= 1.0) return true;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng()) < rate;
}

// Fixed buffers instead of strings, so filling an entry allocates nothing.
struct LoadedImage {
  std::uintptr_t addr = 0;
  std::uintptr_t size = 0;
  char build_id[41] = {};  // hex of at most 20 bytes, "" when the image has none
  char name[MAX_IMAGE_NAME] = {};
};

// Over 100 KB with its 512 entries, which is too much to put on the stack of an arbitrary thread;
// attach_stacktrace keeps it on the heap.
struct ImageTable {
  std::array<LoadedImage, MAX_IMAGES> images{};
  std::size_t count = 0;
};

// An image can have several note segments, so the search goes on until one yields a build ID. The
// notes are read from the mapped image, not from its file.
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
  // Read once and kept for later calls. With the error code a failed read gives an empty path
  // instead of a throw.
  static const std::string SELF = [] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }();
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& t = *static_cast<ImageTable*>(data);
        // A non-zero return ends the iteration, so images beyond the table's capacity are left
        // out.
        if (t.count >= t.images.size()) return 1;
        // The image spans from its lowest to its highest loadable address: segments 0x0 to 0x1000
        // and 0x2000 to 0x2500 give lo 0 and size 0x2500, gap included.
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
          hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
        }
        // Without a loadable segment lo keeps its maximum and hi stays 0, so the image is skipped
        // before it takes up a slot.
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
    // The first comparison keeps the subtraction from wrapping, and subtracting avoids the
    // overflow that addr + size could have. With addr 0x1000 and size 0x200, 0x11ff lies inside
    // and 0x1200 does not.
    if (address >= image.addr && address - image.addr < image.size) return &image;
  }
  return nullptr;
}

// The images the frames lie in, each once.
std::vector<CrashRecord::Image> images_of(const ImageTable& table, const std::vector<std::uint64_t>& frames) {
  std::vector<CrashRecord::Image> out;
  for (auto frame : frames) {
    const LoadedImage* image = image_at(table, frame);
    if (!image) continue;
    // The start address identifies an image. The result follows the order in which the frames
    // first touch each one.
    if (std::ranges::any_of(out, [&](const auto& o) { return o.addr == image->addr; })) continue;
    out.push_back({image->addr, image->size, image->build_id, image->name});
  }
  return out;
}

// The calling thread's frames, innermost first, from the frame that holds
// `from` (a return address) outwards: the reporting machinery's own frames,
// however the compiler arranged them, are left out.
[[gnu::noinline]] std::vector<std::uint64_t> frames_from(const void* from) {
  // The 16 extra slots make room for the reporting frames dropped below, so they do not use up the
  // MAX_FRAMES that are kept.
  void* raw[MAX_FRAMES + 16];
  int n = backtrace(raw, static_cast<int>(std::size(raw)));
  int first = 1;  // not found: all but this helper's own
  // For a message the list reads: this helper, send_message, the public function, its caller.
  // `from` matches the third entry, so first becomes 2 and the two inner frames go.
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

struct Breadcrumb {
  double timestamp;
  std::string category;
  std::string message;
};

// Reached only through a thread_local, so it needs no lock. A new thread starts without tags or
// breadcrumbs and does not inherit those of its creator.
struct Scope {
  std::map<std::string, std::string> tags;
  std::deque<Breadcrumb> breadcrumbs;
};

thread_local Scope SCOPE;

}  // namespace

// ---- small helpers ---------------------------------------------------------

double now_seconds() {
  using namespace std::chrono;
  // Counted in whole microseconds first, then divided: 1500000 becomes 1.5 seconds since the
  // epoch.
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
         1e6;
}

// High half of each byte first, so 0xA5 gives "a5". The count is not checked and must not exceed
// 16.
std::string hex_of(const std::array<unsigned char, 16>& bytes, std::size_t count) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 0xF]);
  }
  return out;
}

// A version-4 UUID without dashes, the service's event id form.
std::string new_event_id() {
  auto bytes = random_bytes();
  // The upper half of byte 6 holds the version: 0x9C becomes 0x4C.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 must be 10, the UUID variant: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return hex_of(bytes, 16);
}
std::string new_trace_id() {
  return hex_of(random_bytes(), 16);
}
// Half the length of a trace id: 8 bytes, 16 digits.
std::string new_span_id() {
  return hex_of(random_bytes(), 8);
}

// Texts from outside (paste errors) may hold broken UTF-8; a report is
// still sent, with the broken bytes replaced.
std::string to_text(const Json& value) {
  // An indent of -1 puts everything on one line, and false leaves non-ASCII text as UTF-8 instead
  // of escaping it. Without the replace handler dump would throw on broken UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string to_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- the calling thread's scope ---------------------------------------------

// The calling thread's scope tags, and the open dictation's request ids.
thread_local constinit TagText SCOPE_TAGS;
TagText DICTATION_TAGS;

namespace {

void write_tags(TagText& to, const std::map<std::string, std::string>& tags) {
  // Makes the version odd before the text is touched; the second increment makes it even again.
  // The signal fences keep the compiler from moving the writes to the text outside that pair,
  // which matters to a handler interrupting this very thread.
  to.version.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::size_t size = 0;
  for (const auto& [key, value] : tags) {
    std::string line = key + " " + value + "\n";
    // A newline inside a value would look like the start of another tag, so control characters
    // become question marks: "a\nb" is written as "a?b". The line's own final newline is spared by
    // comparing addresses.
    for (auto& c : line)
      if (static_cast<unsigned char>(c) < 0x20 && &c != &line.back()) c = '?';
    // Only whole lines are written, and at least one byte is left for the terminator. The first
    // line that does not fit ends the copy, so the tags after it in key order are left out too.
    if (size + line.size() >= sizeof to.text) break;
    std::memcpy(to.text + size, line.data(), line.size());
    size += line.size();
  }
  to.text[size] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  to.version.fetch_add(1, std::memory_order_acq_rel);
}

// Scope tags are set through here so that the map and its text copy stay in step.
void set_scope_tag(const std::string& key, std::string value) {
  SCOPE.tags[key] = std::move(value);
  write_tags(SCOPE_TAGS, SCOPE.tags);
}

// Called with DICTATION's lock held.
void mirror_dictation_tags() {
  std::map<std::string, std::string> tags;
  // request_id starts as the client's id and becomes the server's once that is known. With no
  // dictation open the map stays empty, which clears the copy.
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

// The acquire pairs with the release store in init: a thread that sees the pointer also sees the
// client fully built and started.
Client* running() {
  return GUARD.load(std::memory_order_acquire);
}

// The frames of the thread that reports, with the images they lie in.
void attach_stacktrace(Json& event, const std::vector<std::uint64_t>& frames) {
  if (frames.empty()) return;
  // The images are collected afresh for each report, so libraries loaded since start-up are
  // covered.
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
  // The return address lies in the public function that called this one, which is what frames_from
  // searches for. Inlining this function, or calling it through another helper, would shift where
  // the stack starts.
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
  // Sampling is settled at the start. A transaction begun before init is therefore never sent,
  // even if a client is running by the time it finishes.
  t.sampled = running() != nullptr && sampled(TRACES_SAMPLE_RATE);
  return t;
}

void finish_transaction(Transaction transaction) {
  Client* client = running();
  if (!client || !transaction.sampled) return;
  std::string id = new_event_id();
  // The event's own timestamp is the end of the transaction; its beginning goes into
  // start_timestamp below.
  Json event = client->base_event(id, now_seconds());
  event["type"] = "transaction";
  event["transaction"] = transaction.name;
  event["transaction_info"] = {{"source", "custom"}};
  event["start_timestamp"] = transaction.start_timestamp;
  // Adds one entry to contexts instead of assigning the whole object, so any contexts from
  // base_event stay. The span_id here is the parent that the paste spans name.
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

}  // namespace

// ---- public operations -----------------------------------------------------

void init() {
  init(Options{.dsn = std::string(build_settings::SENTRY_DSN), .crash_dir = default_crash_dir()});
}

void init(const Options& options) {
  // Held to the end, so two threads calling init cannot both find GUARD empty and start a client
  // each.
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
  // Until start succeeds the unique_ptr owns the client, so the early return frees it and leaves
  // GUARD null.
  auto client = std::make_unique<Client>(std::move(*dsn), options);
  if (auto started = client->start(); !started) {
    log::err("[quorvel] Sentry disabled: {}", started.error());
    return;
  }
  Client* kept = client.release();
  // Stored only after start has succeeded, so no other thread can queue a report on a client that
  // is not running.
  GUARD.store(kept, std::memory_order_release);
  log::err("[quorvel] Sentry enabled environment={} traces_sample_rate={}", ENVIRONMENT, TRACES_SAMPLE_RATE);
  // Without a directory for records only crash capture is off; messages and transactions are still
  // sent.
  if (!options.crash_dir.empty()) arm_crash_capture(*kept, options);
}

void bind_request_id(std::string_view id) {
  if (!running()) return;
  set_scope_tag("request_id", std::string(id));
}

void begin_dictation(std::string_view client_request_id) {
  // An empty id leaves a dictation that is already open untouched.
  if (client_request_id.empty()) return;
  std::string id(client_request_id);
  bind_request_id(id);
  Transaction transaction = start_transaction("dictation", "ui.dictation");
  transaction.tags["request_id"] = id;
  transaction.tags["client_request_id"] = id;
  std::optional<ActiveDictation> previous;
  {
    std::lock_guard lock(DICTATION.mutex);
    // Swaps in the new dictation and takes out one that was never finished. That one is sent after
    // the block, so its JSON is not built while other threads wait for the lock.
    previous = std::exchange(DICTATION.active, ActiveDictation{id, "", std::move(transaction)});
    mirror_dictation_tags();
  }
  if (previous) finish_transaction(std::move(previous->transaction));
}

void set_server_request_id(std::string_view raw_id) {
  std::string id(text::trim(raw_id));
  if (id.empty()) return;
  // Tags the calling thread even when no dictation is open; the steps below need one.
  bind_request_id(id);
  std::lock_guard lock(DICTATION.mutex);
  if (!DICTATION.active) return;
  DICTATION.active->server_request_id = id;
  DICTATION.active->transaction.tags["server_request_id"] = id;
  // With client id "c1" and server id "s9", request_id changes from "c1" to "s9" while
  // client_request_id stays "c1".
  DICTATION.active->transaction.tags["request_id"] = id;
  mirror_dictation_tags();
}

void finish_dictation() {
  std::optional<ActiveDictation> finished;
  {
    std::lock_guard lock(DICTATION.mutex);
    // Leaves the slot empty, so a second call finds nothing and sends nothing. The request_id tag
    // on the calling thread's scope is not removed.
    finished = std::exchange(DICTATION.active, std::nullopt);
    mirror_dictation_tags();
  }
  if (finished) finish_transaction(std::move(finished->transaction));
}

void capture_paste_error(std::string_view message) {
  Client* client = running();
  if (!client) return;
  // These tags stay on the thread after the report, so its later messages carry them too.
  set_scope_tag("pipeline_stage", "paste");
  {
    // The ids are copied into the scope under the lock, which is released before send_message
    // walks the stack and builds the event.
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

void add_breadcrumb(std::string_view category, std::string_view message) {
  if (!running()) return;
  // Once the limit is passed the oldest entries go first: the 101st breadcrumb pushes out the
  // first.
  SCOPE.breadcrumbs.push_back({now_seconds(), std::string(category), std::string(message)});
  while (SCOPE.breadcrumbs.size() > MAX_BREADCRUMBS) SCOPE.breadcrumbs.pop_front();
}

bool flush(std::chrono::milliseconds timeout) {
  Client* client = running();
  // Without a client nothing can be waiting, which counts as flushed.
  return client ? client->flush(timeout) : true;
}

namespace detail {

std::optional<Span> start_paste_span() {
  std::lock_guard lock(DICTATION.mutex);
  if (!DICTATION.active) return std::nullopt;
  const Transaction& parent = DICTATION.active->transaction;
  // The span carries its parent's ids, so it can be finished without holding on to the dictation.
  // Its end time is 0 until finish_paste_span sets it.
  return Span{parent.trace_id, new_span_id(), parent.span_id, "ui.paste", "paste", now_seconds(), 0};
}

// A span that ends after its dictation was finished is dropped with it.
void finish_paste_span(Span span) noexcept {
  try {
    span.timestamp = now_seconds();
    std::lock_guard lock(DICTATION.mutex);
    // Another dictation may have been opened in the meantime. Comparing with the parent's span id
    // keeps this span from landing in the wrong transaction.
    if (DICTATION.active && DICTATION.active->transaction.span_id == span.parent_span_id)
      DICTATION.active->transaction.spans.push_back(std::move(span));
  } catch (...) {
    // Runs while a paste unwinds; a lost span is better than a second throw.
  }
}

}  // namespace detail

void reset_for_tests() {
  std::lock_guard lock(INIT_MUTEX);
  // Capture was armed with a reference to the client, so it is disarmed before the client is
  // stopped and deleted.
  disarm_crash_capture();
  // GUARD is cleared first so that new calls find no client. A pointer another thread got from
  // running() earlier would dangle after the delete, so no other thread may be reporting now.
  if (Client* client = GUARD.exchange(nullptr)) {
    client->stop();
    delete client;
  }
  {
    std::lock_guard dictation(DICTATION.mutex);
    DICTATION.active.reset();
    mirror_dictation_tags();
  }
  // Clears only the calling thread's scope; other threads keep their tags and breadcrumbs.
  SCOPE = Scope{};
  write_tags(SCOPE_TAGS, {});
}

}  // namespace quorvel::crash_reporting
