#pragma once

// Crash and performance reports to the error-tracking service, sent as
// envelopes over the shared HTTP client from a background thread. Nothing
// here fails towards its caller, blocks on the network or changes what the
// user sees. Reports carry ids, tags and failure texts, never what the user
// dictated.

#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::crash_reporting {

// A finished child span. Times are seconds since the Unix epoch.
struct Span {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string op;
  std::string description;
  double start_timestamp = 0;
  double timestamp = 0;
};

// An open performance transaction. Without a running client it only keeps
// its bookkeeping; finishing it then sends nothing.
struct Transaction {
  std::string name;
  std::string op;
  std::string trace_id;
  std::string span_id;
  double start_timestamp = 0;
  bool sampled = false;
  std::map<std::string, std::string> tags;
  std::vector<Span> spans;
};

struct ActiveDictation {
  std::string client_request_id;  // never empty
  std::string server_request_id;  // empty until the backend's id is known
  Transaction transaction;
};

// At most one dictation transaction is open at a time. The lock is held only
// for bookkeeping, never while a paste runs or across network work.
struct DictationSlot {
  std::mutex mutex;
  std::optional<ActiveDictation> active;
};
extern DictationSlot DICTATION;

// The running client, set by the first successful start and never released.
class Client;
extern std::atomic<Client*> GUARD;

// "quorvel@" and the application version.
extern const std::string RELEASE;

// A parsed report address: https://<public key>@<host>[:port]/[path/]<project>.
struct Dsn {
  std::string text;  // as sent in envelope headers, without any secret part
  std::string public_key;
  std::string envelope_url;
};

// Plain http is accepted for loopback hosts only, so reports never leave the
// machine unencrypted.
Result<Dsn> parse_dsn(std::string_view address);

struct Options {
  std::string dsn;
  // Where a crash record is written and found at the next start; empty: crashes
  // are not recorded.
  std::filesystem::path crash_dir;
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds send_timeout{30'000};
  // How long a crash waits for queued reports before the process ends.
  std::chrono::milliseconds crash_flush_timeout{2'000};
};

// Starts reporting with the build setting's address; the first thing the
// process does.
void init();
void init(const Options& options);

// The folder the production start uses for crash records.
std::filesystem::path default_crash_dir();

// Sets "request_id" on the calling thread's scope: reports made from this
// thread afterwards carry it.
void bind_request_id(std::string_view id);

void begin_dictation(std::string_view client_request_id);
void set_server_request_id(std::string_view id);
void finish_dictation();

// The paste failure as an error event tagged with the stage and request ids.
void capture_paste_error(std::string_view message);

// A message at error level with no tags of its own.
void capture_message(std::string_view message);

// The web engine's JavaScript library puts its own fault handlers in front
// of the crash handlers when it starts, without an alternate stack, so a
// stack overflow would end the process unrecorded. Called once the host is
// up: puts the crash handlers back in front; they hand each signal on to
// the handler they displaced, and a signal it deals with leaves no record.
void reassert_crash_handlers();

// Keeps a fatal start-up error's text for the crash record of the abort
// that follows it.
void record_fatal_error(std::string_view text);

// Kept on the calling thread's scope (the newest 100) and sent with its events.
void add_breadcrumb(std::string_view category, std::string_view message);

// Waits until every report queued so far was handed to the service or
// failed; false when the time ran out first.
bool flush(std::chrono::milliseconds timeout);

namespace detail {
std::optional<Span> start_paste_span();
void finish_paste_span(Span span) noexcept;
}  // namespace detail

// Runs the operation inside a "ui.paste" child span of the open dictation,
// if any, and returns its result unchanged. The span ends however the
// operation ends.
template <typename Operation>
decltype(auto) with_paste_span(Operation&& operation) {
  struct Finish {
    std::optional<Span> span;
    ~Finish() {
      if (span) detail::finish_paste_span(std::move(*span));
    }
  } finish{detail::start_paste_span()};
  return std::forward<Operation>(operation)();
}

// A crash record as the crash handler writes it and the next start reads it.
struct CrashRecord {
  std::string event_id;  // made once, used for every send of the record
  std::string release;
  std::int64_t time = 0;  // seconds since the Unix epoch; 0: unknown
  std::string kind;       // "signal", "exception" or "terminate"
  int signal = 0;
  std::string signal_name;
  std::optional<int> code;  // the signal's si_code
  int sender_pid = 0;       // another process that sent the signal, or 0
  std::string message;      // the text of a fatal error, if one came first
  std::string type;         // the exception's type
  std::string thread;
  // Instruction addresses of the crashed thread, innermost first.
  std::vector<std::uint64_t> frames;
  // The images those addresses lie in, as they were loaded in that process.
  struct Image {
    std::uint64_t addr = 0;
    std::uint64_t size = 0;
    std::string build_id;  // lower-case hex; empty when the image has none
    std::string name;
  };
  std::vector<Image> images;
  // The scope tags (request ids) bound when it crashed.
  std::map<std::string, std::string> tags;
  // When the next starts tried to send it, seconds since the Unix epoch.
  std::vector<std::int64_t> attempts;
};

// A record is a few lines; anything larger is not one of ours.
inline constexpr std::size_t MAX_CRASH_RECORD_BYTES = 8 * 1024;

// At most MAX_CRASH_RECORD_BYTES of the file; an error text when it is
// larger or cannot be read.
Result<std::string> read_crash_record_file(const std::filesystem::path& file);
// Strict: the record's first line, then key=value lines, each known key
// once and its value checked; an error text names the first fault.
Result<CrashRecord> parse_crash_record(std::string_view text);

// Tests only: stops the client, restores the crash handlers and empties the
// statics, so that a test process can start reporting again.
void reset_for_tests();

}  // namespace quorvel::crash_reporting
