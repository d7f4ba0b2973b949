#include "shell/crash_reporting.hpp"

#include "build_settings.hpp"
#include "support/fake_ingest.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using log::Stream;
using testing::FakeIngest;
namespace cr = crash_reporting;

constexpr const char* ENABLED_LINE = "[quorvel] Sentry enabled environment=production traces_sample_rate=1";
constexpr const char* DISABLED_LINE = "[quorvel] Sentry disabled (QUORVEL_SENTRY_DSN is empty)";

class CrashReporting : public ::testing::Test {
 protected:
  void TearDown() override { cr::reset_for_tests(); }

  void start() {
    cr::init({.dsn = ingest.dsn()});
    ASSERT_NE(cr::GUARD.load(), nullptr);
  }
  std::vector<FakeIngest::Item> sent(const std::string& type) {
    EXPECT_TRUE(cr::flush(5s));
    EXPECT_EQ(ingest.problems(), std::vector<std::string>{});
    return ingest.items_of_type(type);
  }
  std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.text == text ? 1 : 0;
    return n;
  }

  testing::LogCapture log;
  FakeIngest ingest{std::string(build_settings::VERSION)};
};

using Tags = std::map<std::string, std::string>;

// The build ID of a file as readelf reports it, lower-case hex.
std::string build_id_of(const std::filesystem::path& file) {
  std::string out;
  if (FILE* pipe = popen(("readelf -n '" + file.string() + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  auto at = out.find("Build ID: ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "readelf found no build ID (install binutils):\n" << out;
    return "";
  }
  return out.substr(at + 10, out.find('\n', at) - at - 10);
}

std::uint64_t address_of(const nlohmann::json& hex) {
  return std::stoull(hex.get<std::string>(), nullptr, 16);
}

// The frames lie in the listed images, one of which is this test program
// with its own build ID, named the way the service looks up debug files.
void expect_symbolicatable(const nlohmann::json& stacktrace, const nlohmann::json& debug_meta) {
  ASSERT_TRUE(stacktrace["frames"].is_array());
  ASSERT_FALSE(stacktrace["frames"].empty());
  ASSERT_TRUE(debug_meta["images"].is_array());
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::string self_id = build_id_of(self);
  bool in_self = false;
  for (const auto& frame : stacktrace["frames"]) {
    ASSERT_TRUE(frame["instruction_addr"].get<std::string>().starts_with("0x")) << frame;
    std::uint64_t pc = address_of(frame["instruction_addr"]);
    bool found = false;
    for (const auto& image : debug_meta["images"]) {
      std::uint64_t base = address_of(image["image_addr"]);
      if (pc < base || pc - base >= image["image_size"].get<std::uint64_t>()) continue;
      found = true;
      in_self = in_self || image["code_file"] == self.string();
    }
    EXPECT_TRUE(found) << "no image holds " << frame;
  }
  EXPECT_TRUE(in_self) << "no frame in the test program";
  bool listed_self = false;
  for (const auto& image : debug_meta["images"]) {
    EXPECT_EQ(image["type"], "elf");
    std::string code_id = image["code_id"];
    std::string debug_id = image["debug_id"];
    EXPECT_EQ(debug_id.size(), 36u) << image;
    if (image["code_file"] != self.string()) continue;
    listed_self = true;
    EXPECT_EQ(code_id, self_id);
    // The first 16 bytes of the build ID as a little-endian GUID.
    ASSERT_GE(code_id.size(), 32u);
    auto swap = [&](std::size_t at, std::size_t bytes) {
      std::string out;
      for (std::size_t i = bytes; i-- > 0;) out += code_id.substr(at + 2 * i, 2);
      return out;
    };
    EXPECT_EQ(debug_id, swap(0, 4) + "-" + swap(8, 2) + "-" + swap(12, 2) + "-" + code_id.substr(16, 4) +
                            "-" + code_id.substr(20, 12));
  }
  EXPECT_TRUE(listed_self);
}

TEST_F(CrashReporting, BlankAddressTurnsReportingOffButKeepsTheBookkeeping) {
  cr::init({.dsn = " \t\n"});
  EXPECT_TRUE(log.has(Stream::Err, DISABLED_LINE));
  EXPECT_EQ(count_lines(DISABLED_LINE), 1u);
  EXPECT_EQ(cr::GUARD.load(), nullptr);

  cr::bind_request_id("cli_1");
  cr::begin_dictation("cli_1");
  cr::set_server_request_id(" srv_1 ");
  {
    std::lock_guard lock(cr::DICTATION.mutex);
    ASSERT_TRUE(cr::DICTATION.active.has_value());
    EXPECT_EQ(cr::DICTATION.active->client_request_id, "cli_1");
    EXPECT_EQ(cr::DICTATION.active->server_request_id, "srv_1");
  }
  EXPECT_EQ(cr::with_paste_span([] { return std::string("pasted"); }), "pasted");
  cr::capture_paste_error("Paste failed: the window is gone");
  cr::finish_dictation();
  {
    std::lock_guard lock(cr::DICTATION.mutex);
    EXPECT_FALSE(cr::DICTATION.active.has_value());
  }
  EXPECT_TRUE(cr::flush(0ms));
  EXPECT_EQ(ingest.requests(), 0u);
}

TEST_F(CrashReporting, ProductionStartUsesTheBuildSetting) {
  if (!build_settings::SENTRY_DSN.empty()) GTEST_SKIP() << "this build reports to a real service";
  cr::init();
  EXPECT_TRUE(log.has(Stream::Err, DISABLED_LINE));
  EXPECT_FALSE(log.has(Stream::Out, DISABLED_LINE));
  EXPECT_EQ(cr::GUARD.load(), nullptr);
}

TEST_F(CrashReporting, SendsADictationTransactionWithItsRequestIdsAndPasteSpan) {
  start();
  EXPECT_TRUE(log.has(Stream::Err, ENABLED_LINE));
  EXPECT_EQ(cr::RELEASE, "quorvel@0.1.22");

  cr::begin_dictation("cli_abc");
  cr::set_server_request_id(" \t ");  // blanks only: nothing changes
  {
    std::lock_guard lock(cr::DICTATION.mutex);
    EXPECT_EQ(cr::DICTATION.active->server_request_id, "");
    EXPECT_FALSE(cr::DICTATION.active->transaction.tags.contains("server_request_id"));
  }
  cr::set_server_request_id("  srv_9 \n");
  EXPECT_EQ(cr::with_paste_span([] { return 42; }), 42);
  cr::finish_dictation();
  cr::finish_dictation();  // nothing open any more

  auto transactions = sent("transaction");
  ASSERT_EQ(transactions.size(), 1u);
  auto& tx = transactions[0].payload;
  EXPECT_EQ(tx["type"], "transaction");
  EXPECT_EQ(tx["transaction"], "dictation");
  EXPECT_EQ(tx["contexts"]["trace"]["op"], "ui.dictation");
  EXPECT_EQ(tx["release"], "quorvel@0.1.22");
  EXPECT_EQ(tx["environment"], "production");
  EXPECT_EQ(
      tx["tags"].get<Tags>(),
      (Tags{{"request_id", "srv_9"}, {"client_request_id", "cli_abc"}, {"server_request_id", "srv_9"}}));
  EXPECT_LE(tx["start_timestamp"].get<double>(), tx["timestamp"].get<double>());
  EXPECT_EQ(tx["contexts"]["trace"]["trace_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(transactions[0].envelope_header["dsn"], ingest.dsn());

  ASSERT_EQ(tx["spans"].size(), 1u);
  auto& span = tx["spans"][0];
  EXPECT_EQ(span["op"], "ui.paste");
  EXPECT_EQ(span["description"], "paste");
  EXPECT_EQ(span["parent_span_id"], tx["contexts"]["trace"]["span_id"]);
  EXPECT_EQ(span["trace_id"], tx["contexts"]["trace"]["trace_id"]);
  EXPECT_EQ(span["span_id"].get<std::string>().size(), 16u);
  EXPECT_LE(tx["start_timestamp"].get<double>(), span["start_timestamp"].get<double>());
  EXPECT_LE(span["start_timestamp"].get<double>(), span["timestamp"].get<double>());
  EXPECT_TRUE(ingest.items_of_type("event").empty());
}

TEST_F(CrashReporting, PasteErrorCarriesTheRequestIdsKnownAtThatMoment) {
  start();
  struct Case {
    std::string client_id;
    std::optional<std::string> server_id;
    std::string want_request_id;
  };
  std::vector<Case> cases = {
      {"cli_before", std::nullopt, "cli_before"},
      {"cli_after", "srv_after", "srv_after"},
  };
  for (const auto& c : cases) {
    cr::begin_dictation(c.client_id);
    if (c.server_id) cr::set_server_request_id(*c.server_id);
    cr::capture_paste_error("Paste failed: target window closed");
    cr::finish_dictation();
  }

  auto events = sent("event");
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].client_id);
    auto& event = events[i].payload;
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["message"]["formatted"], "Paste failed: target window closed");
    EXPECT_EQ(event["release"], "quorvel@0.1.22");
    auto tags = event["tags"].get<Tags>();
    EXPECT_EQ(tags["pipeline_stage"], "paste");
    EXPECT_EQ(tags["request_id"], cases[i].want_request_id);
    EXPECT_EQ(tags["client_request_id"], cases[i].client_id);
  }
  EXPECT_EQ(ingest.items_of_type("transaction").size(), cases.size());
}

TEST_F(CrashReporting, ASecondBeginFinishesTheFirstDictation) {
  start();
  cr::begin_dictation("cli_1");
  cr::begin_dictation("");  // no id: the open one stays open
  EXPECT_TRUE(sent("transaction").empty());

  cr::begin_dictation("cli_2");
  auto first = sent("transaction");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload["tags"]["client_request_id"], "cli_1");
  {
    std::lock_guard lock(cr::DICTATION.mutex);
    ASSERT_TRUE(cr::DICTATION.active.has_value());
    EXPECT_EQ(cr::DICTATION.active->client_request_id, "cli_2");
  }

  cr::finish_dictation();
  auto both = sent("transaction");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].payload["tags"]["client_request_id"], "cli_2");
}

TEST_F(CrashReporting, PasteSpanWrapsOnlyAnOpenDictationAndEndsHoweverThePasteEnds) {
  start();
  // No dictation: the operation runs and its result comes back unchanged.
  Status no_window = cr::with_paste_span([] { return Status(fail("no window")); });
  EXPECT_EQ(no_window.error(), "no window");
  bool ran = false;
  cr::with_paste_span([&] { ran = true; });
  EXPECT_TRUE(ran);

  cr::begin_dictation("cli_1");
  EXPECT_THROW(cr::with_paste_span([]() -> int { throw std::runtime_error("injection failed"); }),
               std::runtime_error);
  cr::finish_dictation();

  auto transactions = sent("transaction");
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_EQ(transactions[0].payload["spans"].size(), 1u);
}

TEST_F(CrashReporting, ScopeTagsBelongToTheCallingThread) {
  start();
  cr::bind_request_id("cli_main");
  std::thread([] {
    cr::bind_request_id("cli_worker");
    cr::capture_message("from the worker");
  }).join();
  cr::capture_message("from the main thread");

  auto events = sent("event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["message"]["formatted"], "from the worker");
  EXPECT_EQ(events[0].payload["tags"].get<Tags>(), (Tags{{"request_id", "cli_worker"}}));
  EXPECT_EQ(events[1].payload["tags"].get<Tags>(), (Tags{{"request_id", "cli_main"}}));
}

TEST_F(CrashReporting, AReportedMessageCarriesTheReportingThreadsFrames) {
  start();
  cr::capture_message("reported with its stack");
  cr::capture_paste_error("Paste failed: no focused window");
  auto events = sent("event");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    SCOPED_TRACE(event.payload["message"]["formatted"].get<std::string>());
    auto& thread = event.payload["threads"]["values"][0];
    EXPECT_EQ(thread["current"], true);
    expect_symbolicatable(thread["stacktrace"], event.payload["debug_meta"]);
  }
}

TEST_F(CrashReporting, KeepsTheNewestHundredBreadcrumbs) {
  start();
  for (int i = 0; i < 105; ++i) cr::add_breadcrumb("paste", "crumb " + std::to_string(i));
  cr::capture_message("with breadcrumbs");

  auto events = sent("event");
  ASSERT_EQ(events.size(), 1u);
  auto& crumbs = events[0].payload["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "crumb 5");
  EXPECT_EQ(crumbs.back()["message"], "crumb 104");
  EXPECT_EQ(crumbs.back()["category"], "paste");
}

TEST_F(CrashReporting, ASecondInitKeepsTheFirstClient) {
  start();
  cr::Client* first = cr::GUARD.load();
  cr::init({.dsn = ingest.dsn()});
  EXPECT_TRUE(log.has(Stream::Err, "[quorvel] Sentry init called twice"));
  EXPECT_EQ(count_lines(ENABLED_LINE), 1u);
  EXPECT_EQ(cr::GUARD.load(), first);
}

TEST_F(CrashReporting, ReadsReportAddresses) {
  const std::string key = FakeIngest::KEY;
  struct Good {
    std::string address;
    std::string text;
    std::string envelope_url;
  };
  std::vector<Good> good = {
      {"https://" + key + "@o1.ingest.example.com/42", "https://" + key + "@o1.ingest.example.com/42",
       "https://o1.ingest.example.com/api/42/envelope/"},
      {"https://" + key + ":old-secret@reports.example.com:8443/base/7/",
       "https://" + key + "@reports.example.com:8443/base/7",
       "https://reports.example.com:8443/base/api/7/envelope/"},
      {"http://" + key + "@127.0.0.1:9000/3", "http://" + key + "@127.0.0.1:9000/3",
       "http://127.0.0.1:9000/api/3/envelope/"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.address);
    auto dsn = cr::parse_dsn(g.address);
    ASSERT_TRUE(dsn.has_value()) << dsn.error();
    EXPECT_EQ(dsn->text, g.text);
    EXPECT_EQ(dsn->envelope_url, g.envelope_url);
    EXPECT_EQ(dsn->public_key, key);
  }

  std::vector<std::string> bad = {
      "not an address",
      "https://o1.ingest.example.com/42",                   // no key
      "https://abc123@o1.ingest.example.com/42",            // short key
      "https://" + key + "@o1.ingest.example.com/",         // no project
      "https://" + key + "@o1.ingest.example.com/project",  // not a number
      "ftp://" + key + "@o1.ingest.example.com/42",         // other scheme
      "http://" + key + "@o1.ingest.example.com/42",        // plain text off the machine
  };
  for (const auto& address : bad) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(cr::parse_dsn(address).has_value());
    cr::init({.dsn = address});
    EXPECT_EQ(cr::GUARD.load(), nullptr);
  }
  EXPECT_TRUE(log.has_prefix(Stream::Err, "[quorvel] Sentry disabled: QUORVEL_SENTRY_DSN is not a usable"));
  EXPECT_FALSE(log.has(Stream::Err, ENABLED_LINE));
}

TEST_F(CrashReporting, AFullQueueDropsReportsInsteadOfBlocking) {
  std::latch arrived(1);
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  ingest.set_before_receive([&] {
    arrived.count_down();
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return open; });
  });
  cr::init({.dsn = ingest.dsn(), .queue_capacity = 2});

  cr::capture_message("in flight");
  arrived.wait();
  for (int i = 0; i < 10; ++i) cr::capture_message("queued " + std::to_string(i));
  EXPECT_FALSE(cr::flush(20ms));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  cv.notify_all();

  auto events = sent("event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["message"]["formatted"], "in flight");
  EXPECT_EQ(events[1].payload["message"]["formatted"], "queued 0");
  EXPECT_EQ(events[2].payload["message"]["formatted"], "queued 1");
}

// A sanitizer build hands the signal on to the sanitizer, which reports it
// and exits instead.
std::function<bool(int)> died_of(int signal) {
#if defined(__SANITIZE_ADDRESS__)
  (void)signal;
  return [](int status) { return status != 0; };
#else
  return ::testing::KilledBySignal(signal);
#endif
}

// The crash happens in a forked child; the parent is the next start.
TEST_F(CrashReporting, ACrashIsRecordedAndSentAtTheNextStart) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    std::string name;
    std::function<void()> crash;
    int signal;
    std::string exception_type;
    std::string mechanism;
  };
  std::vector<Case> cases = {
      {"fatal signal", [] { std::raise(SIGSEGV); }, SIGSEGV, "SIGSEGV", "signalhandler"},
      {"uncaught exception",
       [] {
         cr::capture_message("queued before the crash");
         std::thread([] { throw std::runtime_error("words the user dictated"); }).join();
       },
       SIGABRT, "std::runtime_error", "terminate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto crash_dir = dir.path() / "cache";
    cr::Options options{.dsn = ingest.dsn(), .crash_dir = crash_dir};
    EXPECT_EXIT(
        {
          cr::init(options);
          c.crash();
        },
        died_of(c.signal), "");
    auto record = crash_dir / "pending-crash-report";
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(std::filesystem::status(crash_dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto before = ingest.items_of_type("event").size();
    cr::init(options);
    ASSERT_TRUE(cr::flush(5s));
    EXPECT_FALSE(std::filesystem::exists(record));
    auto events = ingest.items_of_type("event");
    ASSERT_GT(events.size(), before);
    auto& fatal = events.back().payload;
    EXPECT_EQ(fatal["level"], "fatal");
    EXPECT_EQ(fatal["release"], "quorvel@0.1.22");
    auto& exception = fatal["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.exception_type);
    EXPECT_EQ(exception["mechanism"]["type"], c.mechanism);
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_EQ(fatal.dump().find("words the user dictated"), std::string::npos);
    expect_symbolicatable(exception["stacktrace"], fatal["debug_meta"]);
    cr::reset_for_tests();
  }
  // The crash path sent what was queued before it.
  bool flushed = false;
  for (auto& item : ingest.items_of_type("event"))
    flushed = flushed || item.payload["message"]["formatted"] == "queued before the crash";
  EXPECT_TRUE(flushed);
  EXPECT_EQ(ingest.problems(), std::vector<std::string>{});
}

void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

const std::string SEGV_RECORD =
    "quorvel-crash 1\nrelease=quorvel@0.1.21\ntime=1700000000\nkind=signal\nsignal=11\nsignal_name=SIGSEGV\n"
    "thread=zenuk-ptt-worke\n";

TEST_F(CrashReporting, ARecordStaysUntilTheServiceAcceptedIt) {
  testing::TempDir dir;
  auto crash_dir = dir.path() / "cache";
  write_file(crash_dir / "pending-crash-report", SEGV_RECORD);
  cr::Options options{.dsn = ingest.dsn(), .crash_dir = crash_dir};

  // The service is down: the record waits for the next start.
  ingest.set_status(503);
  cr::init(options);
  ASSERT_TRUE(cr::flush(5s));
  EXPECT_EQ(ingest.requests(), 1u);
  auto kept = files_in(crash_dir);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("pending-crash-report.")) << kept[0];
  cr::reset_for_tests();

  // A new crash meanwhile does not replace it: both are sent.
  write_file(crash_dir / "pending-crash-report", SEGV_RECORD);
  ingest.set_status(200);
  cr::init(options);
  auto events = sent("event");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.payload["level"], "fatal");
    EXPECT_EQ(event.payload["release"], "quorvel@0.1.21");
    EXPECT_EQ(event.payload["timestamp"], 1700000000.0);
    EXPECT_EQ(event.payload["exception"]["values"][0]["value"], "Fatal signal 11 (SIGSEGV)");
    EXPECT_EQ(event.payload["threads"]["values"][0]["name"], "zenuk-ptt-worke");
  }
  EXPECT_EQ(files_in(crash_dir), std::vector<std::string>{});
}

TEST_F(CrashReporting, AFaultyRecordIsDiscardedWithOneLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"too large", "quorvel-crash 1\nkind=terminate\ntype=" + std::string(9000, 'x') + "\n",
       "larger than 8192 bytes"},
      {"not a record", "hello\n", "not a crash record"},
      {"empty", "", "not a crash record"},
      {"cut short", "quorvel-crash 1\nkind=signal\nsignal=11\nsignal_name=SIGSEGV",
       "the record was cut short"},
      {"time with letters", "quorvel-crash 1\ntime=17000x\nkind=terminate\n",
       "a time that is not a positive whole number"},
      {"time out of range", "quorvel-crash 1\ntime=99999999999999999999\nkind=terminate\n",
       "a time that is not a positive whole number"},
      {"signal out of range", "quorvel-crash 1\nkind=signal\nsignal=4294967307\nsignal_name=SIGSEGV\n",
       "a signal that is not a signal number"},
      {"signal with a sign", "quorvel-crash 1\nkind=signal\nsignal=+11\nsignal_name=SIGSEGV\n",
       "a signal that is not a signal number"},
      {"signal crash without signal", "quorvel-crash 1\nkind=signal\n", "a signal crash without its signal"},
      {"unknown kind", "quorvel-crash 1\nkind=reboot\n", "an unknown kind"},
      {"no kind", "quorvel-crash 1\nrelease=quorvel@0.1.22\n", "no kind"},
      {"a key twice", "quorvel-crash 1\nkind=terminate\nkind=terminate\n", "`kind` twice"},
      {"line without value", "quorvel-crash 1\nkind=terminate\ngarbage\n", "a line without a value"},
      {"frame that is no address", "quorvel-crash 1\nkind=terminate\nframe=main+0x10\n",
       "a frame that is not an address"},
      {"image without a name", "quorvel-crash 1\nkind=terminate\nimage=0x1000 0x10 -\n",
       "an image line that is not address, size, build ID and name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto crash_dir = dir.path() / "cache";
    write_file(crash_dir / "pending-crash-report", c.text);
    auto from = log.lines().size();
    cr::init({.dsn = ingest.dsn(), .crash_dir = crash_dir});
    EXPECT_TRUE(cr::flush(5s));
    std::size_t discarded = 0;
    auto lines = log.lines();
    for (const auto& line : std::vector(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end())) {
      if (!line.text.starts_with("[quorvel] crash record ")) continue;
      ++discarded;
      EXPECT_TRUE(line.text.ends_with(" discarded: " + c.reason)) << line.text;
      EXPECT_EQ(line.stream, Stream::Err);
    }
    EXPECT_EQ(discarded, 1u);
    EXPECT_EQ(files_in(crash_dir), std::vector<std::string>{});
    cr::reset_for_tests();
  }
  EXPECT_EQ(ingest.requests(), 0u);
}

TEST(CrashRecord, ReadsWhatTheHandlerWrites) {
  auto record = cr::parse_crash_record(SEGV_RECORD + "newer_key=anything\n");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->release, "quorvel@0.1.21");
  EXPECT_EQ(record->time, 1700000000);
  EXPECT_EQ(record->kind, "signal");
  EXPECT_EQ(record->signal, 11);
  EXPECT_EQ(record->signal_name, "SIGSEGV");
  EXPECT_EQ(record->thread, "zenuk-ptt-worke");

  auto framed = cr::parse_crash_record(SEGV_RECORD +
                                       "frame=0x55d0c0de1234\nframe=0x7f0000001000\n"
                                       "image=0x55d0c0de0000 0x4000 0123456789abcdef0123456789abcdef01234567 "
                                       "/usr/bin/quorvel\nimage=0x7ffc00000000 0x2000 - linux-vdso.so.1\n");
  ASSERT_TRUE(framed) << framed.error();
  EXPECT_EQ(framed->frames, (std::vector<std::uint64_t>{0x55d0c0de1234, 0x7f0000001000}));
  ASSERT_EQ(framed->images.size(), 2u);
  EXPECT_EQ(framed->images[0].addr, 0x55d0c0de0000u);
  EXPECT_EQ(framed->images[0].size, 0x4000u);
  EXPECT_EQ(framed->images[0].build_id, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(framed->images[0].name, "/usr/bin/quorvel");
  EXPECT_EQ(framed->images[1].build_id, "");
  EXPECT_EQ(framed->images[1].name, "linux-vdso.so.1");

  auto exception = cr::parse_crash_record("quorvel-crash 1\nkind=exception\ntype=std::runtime_error\n");
  ASSERT_TRUE(exception) << exception.error();
  EXPECT_EQ(exception->type, "std::runtime_error");
  EXPECT_EQ(exception->time, 0);
}

}  // namespace
}  // namespace quorvel
