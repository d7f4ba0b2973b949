#pragma once

// What the parts of crash_reporting share among themselves: the record
// format and the event it becomes (crash_record.cpp), the records kept on
// disk (crash_store.cpp), the signal and exception handlers
// (crash_handlers.cpp), the sender (crash_sender.cpp), and the scope, ids
// and stack traces of crash_reporting.cpp. Nothing outside this module
// includes it.

#include "shell/crash_reporting.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::crash_reporting {

using Json = nlohmann::json;

inline constexpr std::string_view ENVIRONMENT = "production";
inline constexpr double ERROR_SAMPLE_RATE = 1.0;
inline constexpr double TRACES_SAMPLE_RATE = 1.0;
inline constexpr std::size_t MAX_BREADCRUMBS = 100;
inline constexpr std::string_view SDK_NAME = "quorvel.native";
inline constexpr const char* CRASH_FILE_NAME = "pending-crash-report";
inline constexpr std::string_view CRASH_RECORD_MAGIC = "quorvel-crash 1";

// Frames are instruction addresses only; the service symbolicates them with
// the release's debug files, found by each loaded image's build ID.
inline constexpr int MAX_FRAMES = 48;
inline constexpr std::size_t MAX_IMAGES = 512;
inline constexpr std::size_t MAX_IMAGE_NAME = 160;

// Held by init, the handlers' re-arming and the tests' reset.
extern std::mutex INIT_MUTEX;

// ---- small helpers (crash_reporting.cpp) ------------------------------------

double now_seconds();
std::string hex_of(const std::array<unsigned char, 16>& bytes, std::size_t count);
// A version-4 UUID without dashes, the service's event id form.
std::string new_event_id();
std::string new_trace_id();
std::string new_span_id();
// Texts from outside (paste errors) may hold broken UTF-8; a report is
// still sent, with the broken bytes replaced.
std::string to_text(const Json& value);
std::string to_text(const nlohmann::ordered_json& value);

// ---- tags the crash handler copies (crash_reporting.cpp) --------------------

// Tags as "key value" lines, copied whenever they change, so that the crash
// handler finds them without allocating. `version` is odd while a copy is
// being made; a crash in the middle of one leaves them out.
struct TagText {
  std::atomic<unsigned> version{0};
  char text[1024] = {};
};

// The calling thread's scope tags, and the open dictation's request ids.
// constinit: the handler reads them without the lazy-initialisation wrapper.
extern thread_local constinit TagText SCOPE_TAGS;
extern TagText DICTATION_TAGS;

// ---- ELF images (crash_handlers.cpp) ----------------------------------------

void copy_text(char* to, std::size_t capacity, const char* from);
// The GNU build ID from a run of ELF notes, as lower-case hex; false when
// the notes hold none. Reads nothing outside [at, end).
bool read_build_id_notes(const unsigned char* at, const unsigned char* end, char (&out)[41]);

// ---- the event a record becomes (crash_record.cpp) --------------------------

// The service's debug identifier of an ELF image: the first 16 bytes of the
// build ID as a little-endian GUID.
std::string debug_id_of(std::string_view build_id);
std::string hex_address(std::uint64_t address);
// Innermost frame first, as captured.
Json stacktrace_json(const std::vector<std::uint64_t>& frames);
Json image_json(const CrashRecord::Image& image);
Json crash_event(Client& client, const CrashRecord& record);

// ---- the client: a bounded queue and one sender thread (crash_sender.cpp) ---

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

  Client(Dsn dsn, const Options& options);

  Status start();
  // Never waits for the network: a full queue drops the report.
  void enqueue(Envelope envelope);
  bool flush(std::chrono::milliseconds timeout);
  void stop();
  // Fields every event and transaction carries.
  Json base_event(const std::string& event_id, double timestamp) const;

 private:
  void run();
  // Failures stay here: reports are best effort and never reach the app.
  // The answer's status, 0 when there was none.
  int send(const Envelope& envelope);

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

// ---- records on disk (crash_store.cpp) --------------------------------------

// Records left by earlier processes: the newest crash and any that the
// service did not accept before. Each stays on disk until the service takes
// it or refuses it for good, or until it has been tried for long enough.
void send_pending_crashes(Client& client, const std::filesystem::path& dir);

// ---- the handlers (crash_handlers.cpp) --------------------------------------

void arm_crash_capture(Client& client, const Options& options);
void disarm_crash_capture();

}  // namespace quorvel::crash_reporting
