/*
 * Starts the reporting client against a fake service, causes reports, and checks the JSON that
 * arrived and the lines that were logged. Sending happens in the background, so a flush has to
 * come before the received items are read. Crashes are caused in forked children, which leave a
 * record file in a temporary folder; a later init in the parent reads that file and sends it, so
 * one test plays two program runs. The client and the open dictation are process-wide, so the
 * fixture resets them after each test, and a test that needs a second start resets before it.
 */
#include "shell/crash_reporting.hpp"

#include "build_settings.hpp"
#include "shell/crash_test_util.hpp"
#include "shell/own_fatal_signals.hpp"
#include "support/fake_ingest.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using log::Stream;
using testing::FakeIngest;
using namespace quorvel::testing;
namespace cr = crash_reporting;

// Both constants are compared with a whole logged line, so a change to the wording, the
// environment or the sample rate in the log must be repeated here.
constexpr const char* ENABLED_LINE = "[quorvel] Sentry enabled environment=production traces_sample_rate=1";
constexpr const char* DISABLED_LINE = "[quorvel] Sentry disabled (QUORVEL_SENTRY_DSN is empty)";

class CrashReporting : public ::testing::Test {
 protected:
  // Runs before the members below are destroyed, so the client is reset while the service it sends
  // to still exists. Without the reset the next test's init would find the old client and keep it.
  void TearDown() override { cr::reset_for_tests(); }

  // Returns void because ASSERT_NE leaves the function it stands in with a plain return. A
  // non-null GUARD is the sign that a client is running.
  void start() {
    cr::init({.dsn = ingest.dsn()});
    ASSERT_NE(cr::GUARD.load(), nullptr);
  }
  // Flushes first, so that what was captured before the call has reached the service. The result
  // holds all items of the type since the fixture was made, not just the new ones: after two
  // finished dictations, a second call returns two. It uses EXPECT because ASSERT can't be used in
  // a function that returns a value.
  std::vector<FakeIngest::Item> sent(const std::string& type) {
    EXPECT_TRUE(cr::flush(5s));
    EXPECT_EQ(ingest.problems(), std::vector<std::string>{});
    return ingest.items_of_type(type);
  }
  // Counts exact matches on both streams, which lets a test show that a line came once and not
  // twice.
  std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.text == text ? 1 : 0;
    return n;
  }

  // Declared first, so it is constructed before the fake service and destroyed after it.
  testing::LogCapture log;
  FakeIngest ingest{std::string(build_settings::VERSION)};
};

using Tags = std::map<std::string, std::string>;

// An address of nothing but blanks counts as empty. No client is made, yet the dictation calls
// still have to work, since their callers don't ask whether reporting is on.
TEST_F(CrashReporting, BlankAddressTurnsReportingOffButKeepsTheBookkeeping) {
  cr::init({.dsn = " \t\n"});
  EXPECT_TRUE(log.has(Stream::Err, DISABLED_LINE));
  EXPECT_EQ(count_lines(DISABLED_LINE), 1u);
  EXPECT_EQ(cr::GUARD.load(), nullptr);

  cr::bind_request_id("cli_1");
  cr::begin_dictation("cli_1");
  // Surrounding blanks are trimmed, so " srv_1 " is stored as "srv_1".
  cr::set_server_request_id(" srv_1 ");
  {
    // The state is shared between threads and is read under its mutex. The block ends the lock
    // before the test calls into the reporter again.
    std::lock_guard lock(cr::DICTATION.mutex);
    ASSERT_TRUE(cr::DICTATION.active.has_value());
    EXPECT_EQ(cr::DICTATION.active->client_request_id, "cli_1");
    EXPECT_EQ(cr::DICTATION.active->server_request_id, "srv_1");
  }
  // With no client the wrapper still has to run the paste and hand back its result; otherwise
  // turning reporting off would turn pasting off.
  EXPECT_EQ(cr::with_paste_span([] { return std::string("pasted"); }), "pasted");
  cr::capture_paste_error("Paste failed: the window is gone");
  cr::finish_dictation();
  {
    std::lock_guard lock(cr::DICTATION.mutex);
    EXPECT_FALSE(cr::DICTATION.active.has_value());
  }
  // A zero timeout still succeeds, because without a client there is nothing to wait for.
  EXPECT_TRUE(cr::flush(0ms));
  EXPECT_EQ(ingest.requests(), 0u);
}

// Calls init with no options, so the address comes from the build. A build with a real address is
// skipped, since this test would start a client that reports to it.
TEST_F(CrashReporting, ProductionStartUsesTheBuildSetting) {
  if (!build_settings::SENTRY_DSN.empty()) GTEST_SKIP() << "this build reports to a real service";
  cr::init();
  EXPECT_TRUE(log.has(Stream::Err, DISABLED_LINE));
  // The notice belongs on the error stream alone, which keeps standard output free for the
  // program's own output.
  EXPECT_FALSE(log.has(Stream::Out, DISABLED_LINE));
  EXPECT_EQ(cr::GUARD.load(), nullptr);
}

// Follows one dictation from begin to finish and checks the ids, the times and the link between
// the transaction and its paste span.
TEST_F(CrashReporting, SendsADictationTransactionWithItsRequestIdsAndPasteSpan) {
  start();
  EXPECT_TRUE(log.has(Stream::Err, ENABLED_LINE));
  EXPECT_EQ(cr::RELEASE, "quorvel@0.1.22");

  cr::begin_dictation("cli_abc");
  cr::set_server_request_id(" \t ");  // blanks only: nothing changes
  {
    std::lock_guard lock(cr::DICTATION.mutex);
    EXPECT_EQ(cr::DICTATION.active->server_request_id, "");
    // The tag must be absent, not present with an empty value.
    EXPECT_FALSE(cr::DICTATION.active->transaction.tags.contains("server_request_id"));
  }
  cr::set_server_request_id("  srv_9 \n");
  EXPECT_EQ(cr::with_paste_span([] { return 42; }), 42);
  cr::finish_dictation();
  cr::finish_dictation();  // nothing open any more

  // Two finish calls give one transaction, because the first one closes the dictation.
  auto transactions = sent("transaction");
  ASSERT_EQ(transactions.size(), 1u);
  auto& tx = transactions[0].payload;
  EXPECT_EQ(tx["type"], "transaction");
  EXPECT_EQ(tx["transaction"], "dictation");
  EXPECT_EQ(tx["contexts"]["trace"]["op"], "ui.dictation");
  EXPECT_EQ(tx["release"], "quorvel@0.1.22");
  EXPECT_EQ(tx["environment"], "production");
  // The request_id tag starts as the client's id, cli_abc, and changes to srv_9 once the server id
  // is known, while the client's id stays under its own tag. The whole map is compared, so an
  // unexpected extra tag fails too.
  EXPECT_EQ(
      tx["tags"].get<Tags>(),
      (Tags{{"request_id", "srv_9"}, {"client_request_id", "cli_abc"}, {"server_request_id", "srv_9"}}));
  // Equal times are allowed, because a short dictation can start and end within one step of the
  // clock.
  EXPECT_LE(tx["start_timestamp"].get<double>(), tx["timestamp"].get<double>());
  // A trace id is 16 bytes written as 32 hex digits; the span id further down is 8 bytes, so 16
  // digits.
  EXPECT_EQ(tx["contexts"]["trace"]["trace_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(transactions[0].envelope_header["dsn"], ingest.dsn());

  ASSERT_EQ(tx["spans"].size(), 1u);
  auto& span = tx["spans"][0];
  EXPECT_EQ(span["op"], "ui.paste");
  EXPECT_EQ(span["description"], "paste");
  // The parent id and the shared trace id are what place the paste inside this dictation. With
  // either one wrong the service would show it apart.
  EXPECT_EQ(span["parent_span_id"], tx["contexts"]["trace"]["span_id"]);
  EXPECT_EQ(span["trace_id"], tx["contexts"]["trace"]["trace_id"]);
  EXPECT_EQ(span["span_id"].get<std::string>().size(), 16u);
  // Together with the next check this puts the span's start after the transaction's start and its
  // end no earlier than its own start.
  EXPECT_LE(tx["start_timestamp"].get<double>(), span["start_timestamp"].get<double>());
  EXPECT_LE(span["start_timestamp"].get<double>(), span["timestamp"].get<double>());
  // A dictation that went well must not leave an error event behind.
  EXPECT_TRUE(ingest.items_of_type("event").empty());
}

// Reports the same paste error twice, once before a server id is known and once after. The first
// must fall back to the client's id, the second must use the server's.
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
  // Events are matched to cases by index, which relies on the service receiving them in the order
  // they were captured.
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].client_id);
    auto& event = events[i].payload;
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["message"]["formatted"], "Paste failed: target window closed");
    EXPECT_EQ(event["release"], "quorvel@0.1.22");
    // Copied into a map so that a missing tag reads as an empty string and fails its comparison
    // instead of ending the test.
    auto tags = event["tags"].get<Tags>();
    EXPECT_EQ(tags["pipeline_stage"], "paste");
    EXPECT_EQ(tags["request_id"], cases[i].want_request_id);
    EXPECT_EQ(tags["client_request_id"], cases[i].client_id);
  }
  // An error event doesn't take the place of its dictation's transaction: two rounds give two
  // errors and two transactions.
  EXPECT_EQ(ingest.items_of_type("transaction").size(), cases.size());
}

// Two dictations can't be open at once. A begin with a new id closes the open one and sends it; a
// begin without an id changes nothing.
TEST_F(CrashReporting, ASecondBeginFinishesTheFirstDictation) {
  start();
  cr::begin_dictation("cli_1");
  cr::begin_dictation("");  // no id: the open one stays open
  // A dictation is sent when it finishes, so an empty list after the flush shows that the first
  // one is still open.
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
  // The list still holds the first transaction, so the second dictation is at index 1.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].payload["tags"]["client_request_id"], "cli_2");
}

TEST_F(CrashReporting, PasteSpanWrapsOnlyAnOpenDictationAndEndsHoweverThePasteEnds) {
  start();
  // No dictation: the operation runs and its result comes back unchanged.
  Status no_window = cr::with_paste_span([] { return Status(fail("no window")); });
  EXPECT_EQ(no_window.error(), "no window");
  // An operation that returns nothing must compile and run through the same wrapper.
  bool ran = false;
  cr::with_paste_span([&] { ran = true; });
  EXPECT_TRUE(ran);

  cr::begin_dictation("cli_1");
  // The exception must reach the caller unchanged, and the span must be closed on the way out, or
  // it would be missing from the transaction below.
  EXPECT_THROW(cr::with_paste_span([]() -> int { throw std::runtime_error("injection failed"); }),
               std::runtime_error);
  cr::finish_dictation();

  auto transactions = sent("transaction");
  ASSERT_EQ(transactions.size(), 1u);
  // One span, from the paste that threw. The two operations run before the dictation began left
  // none in it.
  EXPECT_EQ(transactions[0].payload["spans"].size(), 1u);
}

TEST_F(CrashReporting, ScopeTagsBelongToTheCallingThread) {
  start();
  cr::bind_request_id("cli_main");
  // The join ends the worker before the main thread reports, which fixes the order of the two
  // events checked below.
  std::thread([] {
    cr::bind_request_id("cli_worker");
    cr::capture_message("from the worker");
  }).join();
  cr::capture_message("from the main thread");

  auto events = sent("event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["message"]["formatted"], "from the worker");
  EXPECT_EQ(events[0].payload["tags"].get<Tags>(), (Tags{{"request_id", "cli_worker"}}));
  // The worker bound its id after the main thread did. If tags were shared by the process, this
  // event would carry cli_worker.
  EXPECT_EQ(events[1].payload["tags"].get<Tags>(), (Tags{{"request_id", "cli_main"}}));
}

// The first frame is the reporting function's own, found by its symbol,
// whatever the compiler made of the calls below it.
TEST_F(CrashReporting, AReportedMessageStartsAtTheFunctionThatReportedIt) {
  start();
  cr::capture_message("reported with its stack");
  cr::capture_paste_error("Paste failed: no focused window");
  auto events = sent("event");
  ASSERT_EQ(events.size(), 2u);
  // Each prefix ends at the opening parenthesis, so the full function name has to match while its
  // parameter types may change.
  const char* reporters[] = {"quorvel::crash_reporting::capture_message(",
                             "quorvel::crash_reporting::capture_paste_error("};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    SCOPED_TRACE(event.payload["message"]["formatted"].get<std::string>());
    // A message has no exception, so its stack is under the reporting thread.
    auto& thread = event.payload["threads"]["values"][0];
    EXPECT_EQ(thread["current"], true);
    expect_symbolicatable(thread["stacktrace"], event.payload["debug_meta"]);
    std::string first = innermost_function(thread["stacktrace"], event.payload["debug_meta"]);
    EXPECT_TRUE(first.starts_with(reporters[i])) << first;
    // Its caller, this test, comes next.
    auto frames = thread["stacktrace"]["frames"];
    // Frames are listed from the outermost call inward. Dropping the last one removes the reporter
    // itself and makes its caller the innermost.
    frames.erase(frames.size() - 1);
    std::string caller = innermost_function({{"frames", frames}}, event.payload["debug_meta"]);
    // The test macro puts the test's name inside a generated class name, so the name is searched
    // for anywhere in the symbol and not at its start.
    EXPECT_NE(caller.find("AReportedMessageStartsAtTheFunctionThatReportedIt"), std::string::npos) << caller;
  }
}

TEST_F(CrashReporting, KeepsTheNewestHundredBreadcrumbs) {
  start();
  // Crumbs 0 to 104 make 105, five more than are kept. Crumbs 0 to 4 fall out, which leaves crumb
  // 5 as the oldest and crumb 104 as the newest.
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

// A second init logs a warning and leaves the running client in place, with the same pointer, so
// threads that already hold it aren't left with a stale one.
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
  // The text field is the address in its normal form, with the part after the key's colon and the
  // trailing slash removed. The envelope_url field is where reports are posted.
  struct Good {
    std::string address;
    std::string text;
    std::string envelope_url;
  };
  // The last path part is the project and what stands before it is a prefix. In the second row,
  // /base/7/ gives prefix /base and project 7, so the URL ends in /base/api/7/envelope/. The third
  // row shows that plain http is accepted for the loopback address.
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
    // The same address also goes through init, which must leave reporting off and not fail the
    // program's start. No reset is needed between rounds, as no client comes to exist.
    cr::init({.dsn = address});
    EXPECT_EQ(cr::GUARD.load(), nullptr);
  }
  EXPECT_TRUE(log.has_prefix(Stream::Err, "[quorvel] Sentry disabled: QUORVEL_SENTRY_DSN is not a usable"));
  EXPECT_FALSE(log.has(Stream::Err, ENABLED_LINE));
}

// Holds the service inside its first request so that the queue fills up, then checks which
// messages survived.
TEST_F(CrashReporting, AFullQueueDropsReportsInsteadOfBlocking) {
  std::latch arrived(1);
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // The wait is limited to ten seconds, so a failing test ends instead of hanging with the service
  // blocked.
  ingest.set_before_receive([&] {
    arrived.count_down();
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return open; });
  });
  cr::init({.dsn = ingest.dsn(), .queue_capacity = 2});

  cr::capture_message("in flight");
  // Waits until the first message is with the service and has left the queue. Without this it
  // could still take up one of the two places, and the counts below would vary.
  arrived.wait();
  for (int i = 0; i < 10; ++i) cr::capture_message("queued " + std::to_string(i));
  // The service is still held, so the flush has to give up after its 20 ms and say that it did not
  // finish.
  EXPECT_FALSE(cr::flush(20ms));
  {
    // The flag changes under the mutex the waiter uses, so the change can't fall between its check
    // and its sleep and be missed.
    std::lock_guard lock(mutex);
    open = true;
  }
  cv.notify_all();

  auto events = sent("event");
  // Of eleven messages one was in flight and two fitted in the queue; eight were dropped. The
  // survivors are queued 0 and 1, so a full queue turns away the newcomer and doesn't push out
  // older reports.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["message"]["formatted"], "in flight");
  EXPECT_EQ(events[1].payload["message"]["formatted"], "queued 0");
  EXPECT_EQ(events[2].payload["message"]["formatted"], "queued 1");
}

// A real fault, not the undefined-behaviour check's report and exit: the
// sanitizer build catches a null store before the processor does.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) void write_through_null() {
  // Volatile, so the compiler can't tell that the address is null and replace the store with
  // something else. It has to make a real write, which faults.
  static volatile std::uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 1;
}

// Volatile, so each call has to read it and the compiler can't conclude that the recursion has no
// end. At 512 bytes or more a call, this depth would need at least 512 GiB of stack.
volatile int DEPTH_LIMIT = 1 << 30;  // never reached

// Adding pad[0] after the inner call keeps it from becoming a jump, which would reuse one frame
// and never run out of stack. The volatile array makes each frame at least 512 bytes, so a stack
// of 8 MiB is gone within 16,384 calls.
[[gnu::noinline]] int overflow(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth >= DEPTH_LIMIT) return pad[0];
  return overflow(depth + 1) + pad[0];
}

// Waits for a signal that is on its way.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(1s);
}

using Check = std::function<void(const nlohmann::json& fatal, const std::filesystem::path& dir)>;

// The crash happens in a forked child; the parent is the next start.
TEST_F(CrashReporting, ACrashIsRecordedAndSentAtTheNextStart) {
  // In this style the child is a plain fork that carries on from here with the parent's memory, so
  // its options still point at the parent's fake service. The other style would run the test
  // program anew with a fixture of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The crash function runs in the child and gets the round's temporary folder, for anything it
  // has to pass to the parent. The check runs in the parent on the event that was sent; it may be
  // null.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& dir)> crash;
    int signal;
    std::string exception_type;
    std::string mechanism;
    Check check;
  };
  // Builds a check that compares the exception's text alone. The text is captured by value because
  // the check outlives this call.
  auto value_is = [](std::string want) {
    return [want](const nlohmann::json& fatal, const std::filesystem::path&) {
      EXPECT_EQ(fatal["exception"]["values"][0]["value"], want);
    };
  };
  // The signal is what the child dies of, and need not be what the report names. An uncaught
  // exception ends in SIGABRT, but its event carries the exception's type and the mechanism
  // "terminate".
  std::vector<Case> cases = {
      {"fatal signal", [](auto&) { std::raise(SIGSEGV); }, SIGSEGV, "SIGSEGV", "signalhandler",
       [](const nlohmann::json& fatal, const std::filesystem::path&) {
         auto& exception = fatal["exception"]["values"][0];
         // Raised by the process itself: a fault, with no sender.
         EXPECT_EQ(exception["value"], "Fatal signal 11 (SIGSEGV)");
         EXPECT_EQ(exception["mechanism"]["data"]["fault"], false) << exception["mechanism"];
         EXPECT_FALSE(exception["mechanism"]["data"].contains("sender_pid"));
       }},
      {"uncaught exception",
       [](auto&) {
         // Queued right before the crash, to be looked for after the loop: the crash path must
         // still send it.
         cr::capture_message("queued before the crash");
         // An exception that leaves a thread's function ends the process through std::terminate.
         // Its text stands for private words and must not turn up in the report.
         std::thread([] { throw std::runtime_error("words the user dictated"); }).join();
       },
       SIGABRT, "std::runtime_error", "terminate", nullptr},
      {"stack overflow on a worker",
       [](auto&) {
         (void)spawn_named("quorvel-overflow", [] { (void)overflow(0); });
         // Keeps the main thread out of the way while the worker overflows. If this function
         // returned, the child could leave the crash block before it died.
         wait_for_the_end();
       },
       SIGSEGV, "SIGSEGV", "signalhandler",
       [](const nlohmann::json& fatal, const std::filesystem::path&) {
         // Linux keeps 15 characters of a thread's name, so the 16 of quorvel-overflow lose the
         // last one.
         EXPECT_EQ(fatal["threads"]["values"][0]["name"], "quorvel-overflo");
         std::string first =
             innermost_function(fatal["exception"]["values"][0]["stacktrace"], fatal["debug_meta"]);
         // The stack is full at this point, so this also shows that the handler ran on a stack of
         // its own and still read the faulting one.
         EXPECT_TRUE(first.starts_with("quorvel::(anonymous namespace)::overflow(")) << first;
       }},
      {"null write in a library loaded after start",
       [](auto&) {
         // Loaded in the child after init, so a list of images taken at start would lack it and
         // its frame could not be resolved.
         void* module = dlopen(QUORVEL_CRASH_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
         // A distinct exit code, here and below, makes a failed set-up miss the expected signal
         // instead of passing for the crash.
         if (!module) std::_Exit(3);
         auto call = reinterpret_cast<int (*)(void (*)())>(dlsym(module, "quorvel_probe_call"));
         if (!call) std::_Exit(4);
         (void)call(write_through_null);
       },
       SIGSEGV, "SIGSEGV", "signalhandler",
       [](const nlohmann::json& fatal, const std::filesystem::path&) {
         auto& stacktrace = fatal["exception"]["values"][0]["stacktrace"];
         // The extra argument names the module as an image the stack must lead to, besides the
         // general checks.
         expect_symbolicatable(stacktrace, fatal["debug_meta"], {QUORVEL_CRASH_PROBE_MODULE});
         EXPECT_EQ(fatal["exception"]["values"][0]["mechanism"]["data"]["fault"], true);
       }},
      {"signal from another process",
       [](const std::filesystem::path& dir) {
         // The shell writes its own process id and then becomes kill through exec, which keeps
         // that id, so the file names the true sender. The single quotes stop the outer shell
         // started by std::system from putting in its own id for $$.
         std::string command = "sh -c 'echo $$ > \"" + (dir / "sender").string() + "\"; exec kill -SEGV " +
                               std::to_string(::getpid()) + "'";
         [[maybe_unused]] int started = std::system(command.c_str());
         wait_for_the_end();
       },
       SIGSEGV, "SIGSEGV", "signalhandler",
       [](const nlohmann::json& fatal, const std::filesystem::path& dir) {
         // The echo ended the number with a newline, which has to go before the text is compared.
         // A sender file holding 4321 and a newline makes the expected value end in "sent by
         // process 4321".
         std::string sender = read_file(dir / "sender");
         while (!sender.empty() && sender.back() == '\n') sender.pop_back();
         auto& exception = fatal["exception"]["values"][0];
         EXPECT_EQ(exception["value"], "Signal 11 (SIGSEGV) sent by process " + sender);
         EXPECT_EQ(exception["mechanism"]["data"]["fault"], false);
         EXPECT_EQ(std::to_string(exception["mechanism"]["data"]["sender_pid"].get<int>()), sender);
       }},
      {"fatal start-up error",
       [](auto&) {
         // The recorded message takes the place of the signal text as the exception's value, so
         // the report gives the cause and not just the abort that followed.
         cr::record_fatal_error("error while building the Quorvel application: cannot open the X display");
         std::abort();
       },
       SIGABRT, "SIGABRT", "signalhandler",
       value_is("error while building the Quorvel application: cannot open the X display")},
      {"crash during a dictation",
       [](auto&) {
         cr::begin_dictation("cli_7");
         cr::set_server_request_id("srv_7");
         std::raise(SIGSEGV);
       },
       SIGSEGV, "SIGSEGV", "signalhandler",
       [](const nlohmann::json& fatal, const std::filesystem::path&) {
         EXPECT_EQ(
             fatal["tags"].get<Tags>(),
             (Tags{{"request_id", "srv_7"}, {"client_request_id", "cli_7"}, {"server_request_id", "srv_7"}}));
       }},
      {"crash on a thread with its own request id",
       [](auto&) {
         // The main thread's dictation has id cli_8, while the crashing thread is bound to cli_9.
         // The thread's own id must win for request_id, and the dictation's id must stay beside
         // it.
         cr::begin_dictation("cli_8");
         std::thread([] {
           cr::bind_request_id("cli_9");
           std::raise(SIGSEGV);
           wait_for_the_end();  // keeps this frame: the raise is not a jump
         }).join();
       },
       SIGSEGV, "SIGSEGV", "signalhandler",
       [](const nlohmann::json& fatal, const std::filesystem::path&) {
         // No server id was set, so its tag is absent from the whole map.
         EXPECT_EQ(fatal["tags"].get<Tags>(),
                   (Tags{{"request_id", "cli_9"}, {"client_request_id", "cli_8"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A subfolder that doesn't exist yet, so creating it and giving it the right permissions is
    // part of what is tested.
    auto crash_dir = dir.path() / "cache";
    cr::Options options{.dsn = ingest.dsn(), .crash_dir = crash_dir};
    // The block runs in the forked child, and the parent goes on once the child has died of the
    // expected signal. The empty pattern accepts whatever the child printed.
    EXPECT_EXIT(
        {
          cr::init(options);
          c.crash(dir.path());
        },
        died_of(c.signal), "");
    auto record = crash_dir / "pending-crash-report";
    ASSERT_TRUE(std::filesystem::exists(record));
    // The folder must be open to its owner alone (0700) and the record readable and writable by
    // its owner alone (0600), since a record can hold request ids and error text.
    EXPECT_EQ(std::filesystem::status(crash_dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The id is fixed while crashing and kept in the file, so each attempt to send the record can
    // use the same one.
    std::string recorded_id = record_value(read_file(record), "event_id");
    EXPECT_EQ(recorded_id.size(), 32u);

    // Counted after the child has ended, because the child may have sent a message of its own and
    // earlier rounds' events are still in the list.
    auto before = ingest.items_of_type("event").size();
    cr::init(options);
    // The record is removed once the service has accepted it, so the folder is checked after the
    // flush.
    ASSERT_TRUE(cr::flush(5s));
    EXPECT_EQ(files_in(crash_dir), std::vector<std::string>{});
    auto events = ingest.items_of_type("event");
    ASSERT_GT(events.size(), before);
    auto& fatal = events.back().payload;
    EXPECT_EQ(fatal["event_id"], recorded_id);
    EXPECT_EQ(fatal["level"], "fatal");
    EXPECT_EQ(fatal["release"], "quorvel@0.1.22");
    auto& exception = fatal["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.exception_type);
    EXPECT_EQ(exception["mechanism"]["type"], c.mechanism);
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    // Searches the whole event, not just the exception's value, so the words can't slip through in
    // another field.
    EXPECT_EQ(fatal.dump().find("words the user dictated"), std::string::npos);
    expect_symbolicatable(exception["stacktrace"], fatal["debug_meta"]);
    if (c.check) c.check(fatal, dir.path());
    // Leaves no client behind, so the next round's child starts without an inherited one.
    cr::reset_for_tests();
  }
  // The crash path sent what was queued before it.
  bool flushed = false;
  for (auto& item : ingest.items_of_type("event"))
    flushed = flushed || item.payload["message"]["formatted"] == "queued before the crash";
  EXPECT_TRUE(flushed);
  EXPECT_EQ(ingest.problems(), std::vector<std::string>{});
}

// Stands in for the web engine's JavaScript library: a fault handler put in
// front of ours after start, without an alternate stack, that takes the
// faults it knows (SIGBUS here) and hands the rest to its predecessor.
struct sigaction ENGINE_PREDECESSOR[2];
// Counts in the child's copy of memory. The parent's copy stays at zero, which is why the child
// reports the result through its exit code.
std::atomic<int> ENGINE_TOOK{0};

// SIGBUS is dealt with by returning. What else arrives here is SIGSEGV, so it goes to entry 0, the
// handler that was in place for SIGSEGV before this one.
void engine_handler(int number, siginfo_t* info, void* context) {
  if (number == SIGBUS) {
    ENGINE_TOOK.fetch_add(1);
    return;
  }
  ENGINE_PREDECESSOR[0].sa_sigaction(number, info, context);
}

// Without SA_ONSTACK the handler runs on the stack of the thread that faulted, which is what makes
// a stack overflow fatal while it is in front. Each sigaction call saves the handler it replaces
// in the array.
void install_engine_handlers() {
  struct sigaction action {};
  action.sa_sigaction = engine_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &ENGINE_PREDECESSOR[0]);
  sigaction(SIGBUS, &action, &ENGINE_PREDECESSOR[1]);
}

TEST_F(CrashReporting, CrashHandlersGoBackInFrontOfHandlersInstalledLater) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  auto crash_dir = dir.path() / "cache";
  cr::Options options{.dsn = ingest.dsn(), .crash_dir = crash_dir};
  auto record = crash_dir / "pending-crash-report";

  // Behind the engine's handler, an overflow leaves no record.
  EXPECT_EXIT(
      {
        cr::init(options);
        install_engine_handlers();
        (void)overflow(0);
      },
      died_of(SIGSEGV), "");
  // The kernel finds no room on the full stack to start the engine's handler and kills the process
  // with SIGSEGV. The exit looks the same as in the next block; the missing file is what tells
  // them apart.
  EXPECT_FALSE(std::filesystem::exists(record));

  // In front again, it is recorded, after the engine's handler had its say.
  EXPECT_EXIT(
      {
        cr::init(options);
        install_engine_handlers();
        cr::reassert_crash_handlers();
        (void)overflow(0);
      },
      died_of(SIGSEGV), "");
  ASSERT_TRUE(std::filesystem::exists(record));
  EXPECT_EQ(record_value(read_file(record), "signal_name"), "SIGSEGV");
  // Removed so that the last check of this file speaks for the SIGBUS block and not for this
  // crash.
  std::filesystem::remove(record);

  // A signal the engine's handler deals with is no crash: the process goes
  // on and leaves no record.
  EXPECT_EXIT(
      {
        cr::init(options);
        install_engine_handlers();
        cr::reassert_crash_handlers();
        std::raise(SIGBUS);
        std::raise(SIGBUS);
        std::_Exit(ENGINE_TOOK.load() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A record is a header line with a format number, then key=value lines, each ended by a newline.
// Its release differs from the running build's 0.1.22, so a test can tell that a report names the
// version that crashed and not the one that sent it.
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
  // One request, so a 503 isn't tried again within the same run.
  EXPECT_EQ(ingest.requests(), 1u);
  auto kept = files_in(crash_dir);
  ASSERT_EQ(kept.size(), 1u);
  // Moved to a name with a suffix, which leaves the plain name free for the next crash's record.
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
    // The event carries the time of the crash from the record, not the time it was sent.
    EXPECT_EQ(event.payload["timestamp"], 1700000000.0);
    EXPECT_EQ(event.payload["exception"]["values"][0]["value"], "Fatal signal 11 (SIGSEGV)");
    EXPECT_EQ(event.payload["threads"]["values"][0]["name"], "zenuk-ptt-worke");
  }
  EXPECT_EQ(files_in(crash_dir), std::vector<std::string>{});
}

// The service took the record but its answer never came: the next start
// sends it again under the same id, so the service keeps one event.
TEST_F(CrashReporting, ARecordKeepsItsEventIdWhenAnAnswerIsLost) {
  testing::TempDir dir;
  auto crash_dir = dir.path() / "cache";
  // Written by a release that made no id: the first start gives it one.
  write_file(crash_dir / "pending-crash-report", SEGV_RECORD);
  // The short send timeout lets the lost answer be given up well inside the five seconds of the
  // flush.
  cr::Options options{.dsn = ingest.dsn(), .crash_dir = crash_dir, .send_timeout = 300ms};

  ingest.set_answers_lost(true);
  cr::init(options);
  ASSERT_TRUE(cr::flush(5s));
  cr::reset_for_tests();
  ingest.set_answers_lost(false);
  // The service has the event by now, but without an answer the client can't know, so the record
  // has to stay.
  ASSERT_EQ(files_in(crash_dir).size(), 1u);

  // The first start sends the record again, gets its answer and removes it; the second finds
  // nothing to send. With the one whose answer was lost, that makes two events.
  for (int start = 0; start < 2; ++start) {
    cr::init(options);
    ASSERT_TRUE(cr::flush(5s));
    cr::reset_for_tests();
  }
  auto events = ingest.items_of_type("event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["event_id"], events[1].payload["event_id"]);
  EXPECT_EQ(events[0].envelope_header["event_id"], events[1].envelope_header["event_id"]);
  EXPECT_EQ(files_in(crash_dir), std::vector<std::string>{});
  EXPECT_EQ(ingest.problems(), std::vector<std::string>{});
}

// Refused for good: dropped with one line. Busy or failing: kept, but only
// for ten tries.
TEST_F(CrashReporting, ARecordIsRetriedOnlyWhileItMayStillArrive) {
  // The extra lines are appended to the record, each attempt line giving the time of an earlier
  // try. The last field is how the expected log line ends, and empty means no line. The crash time
  // in the record is years old, yet the rows without attempts are still sent, so the seven days
  // count from the first try and not from the crash.
  struct Case {
    const char* what;
    int status;
    std::string extra_lines;
    bool kept;
    std::size_t requests;
    std::string line;
  } cases[] = {
      {"refused", 400, "", false, 1, "dropped: the service refused it (status 400)"},
      {"too large for the service", 413, "", false, 1, "dropped: the service refused it (status 413)"},
      {"too many requests", 429, "", true, 1, ""},
      {"service down", 503, "", true, 1, ""},
      {"ninth try", 503,
       [] {
         // Nine earlier tries leave room for one more: a request is made, and the record stays
         // after the 503.
         std::string lines;
         for (int i = 0; i < 9; ++i) lines += "attempt=" + std::to_string(std::time(nullptr) - 60 + i) + "\n";
         return lines;
       }(),
       true, 1, ""},
      {"tried ten times", 200,
       [] {
         // Ten tries are the limit, so the record is dropped with no request at all, though the
         // service would have answered 200.
         std::string lines;
         for (int i = 0; i < 10; ++i)
           lines += "attempt=" + std::to_string(std::time(nullptr) - 60 + i) + "\n";
         return lines;
       }(),
       false, 0, "dropped: not accepted after 10 tries"},
      {"first tried eight days ago", 200,
       "attempt=" + std::to_string(std::time(nullptr) - 8 * 24 * 3600) + "\n", false, 0,
       "dropped: not accepted within 7 days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto crash_dir = dir.path() / "cache";
    // Uses the suffixed form of the name, so records left by earlier starts are picked up as well
    // as the plain one.
    write_file(crash_dir / "pending-crash-report.1-2-0", SEGV_RECORD + c.extra_lines);
    ingest.set_status(c.status);
    // The request count and the log run on through the rounds, so each round is judged by what was
    // added after this point.
    auto requests = ingest.requests();
    auto from = log.lines().size();
    cr::init({.dsn = ingest.dsn(), .crash_dir = crash_dir});
    ASSERT_TRUE(cr::flush(5s));
    cr::reset_for_tests();
    EXPECT_EQ(ingest.requests() - requests, c.requests);
    EXPECT_EQ(files_in(crash_dir).size(), c.kept ? 1u : 0u);
    std::vector<std::string> lines;
    auto all = log.lines();
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(from); it != all.end(); ++it)
      if (it->text.starts_with("[quorvel] crash record ")) lines.push_back(it->text);
    if (c.line.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      EXPECT_EQ(lines,
                std::vector<std::string>{"[quorvel] crash record pending-crash-report.1-2-0 " + c.line});
    }
  }
  ingest.set_status(200);
}

// Only plain files are read: a FIFO where a record belongs would otherwise
// hold start-up until someone writes to it.
TEST_F(CrashReporting, WhatIsNotAPlainFileInTheCrashFolderIsClearedWithOneLine) {
  testing::TempDir dir;
  auto crash_dir = dir.path() / "cache";
  // A folder under a record's name. This call also makes the crash folder, so it comes before the
  // FIFOs that are put there.
  std::filesystem::create_directories(crash_dir / "pending-crash-report.3-4-0");
  ASSERT_EQ(mkfifo((crash_dir / "pending-crash-report").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((crash_dir / "pending-crash-report.1-2-0").c_str(), 0600), 0);
  // A valid record outside the crash folder, reached through the link below. If the link were
  // followed, the record would be sent and the request count would not be zero.
  write_file(dir.path() / "elsewhere", SEGV_RECORD);
  std::filesystem::create_symlink(dir.path() / "elsewhere", crash_dir / "pending-crash-report.5-6-0");
  cr::Options options{.dsn = ingest.dsn(), .crash_dir = crash_dir};

  // Runs on its own thread so that a start-up stuck on a FIFO shows as a timeout and not as a test
  // that never ends.
  auto started = std::async(std::launch::async, [&] { cr::init(options); });
  if (started.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "start-up is waiting on a FIFO";
    // Let it go: a writer on each FIFO ends the wait.
    for (const char* name : {"pending-crash-report", "pending-crash-report.1-2-0"}) {
      for (const auto& entry : std::filesystem::directory_iterator(crash_dir)) {
        if (entry.path().filename() != name) continue;
        // A non-blocking open for writing fails at once when nobody is reading, so this can't
        // hang. When a reader is waiting it succeeds, and the close gives that reader an end of
        // file.
        int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    // The future's destructor would wait for the thread as well, so the thread has to be let go
    // before the test can end.
    started.wait();
  }
  ASSERT_TRUE(cr::flush(5s));
  cr::reset_for_tests();
  EXPECT_EQ(ingest.requests(), 0u);
  // Clearing the link must remove the link itself and leave its target alone.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "elsewhere"));
  auto left = files_in(crash_dir);
  // The FIFOs and the link were deleted, but the folder was renamed, so nothing that may lie in it
  // is lost.
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_TRUE(left[0].starts_with("set-aside-pending-crash-report.3-4-0")) << left[0];

  // The space after the name matters: without it, pending-crash-report would also match the lines
  // about the names with a suffix.
  auto lines_about = [&](const std::string& name) {
    std::size_t n = 0;
    for (const auto& line : log.lines())
      n += line.text.starts_with("[quorvel] crash record " + name + " ") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(lines_about("pending-crash-report"), 1u);
  EXPECT_EQ(lines_about("pending-crash-report.1-2-0"), 1u);
  EXPECT_EQ(lines_about("pending-crash-report.3-4-0"), 1u);
  EXPECT_EQ(lines_about("pending-crash-report.5-6-0"), 1u);
  EXPECT_TRUE(
      log.has(Stream::Err, "[quorvel] crash record pending-crash-report removed: not a regular file"));

  // The folder is not mentioned again at the next start.
  cr::init(options);
  ASSERT_TRUE(cr::flush(5s));
  // The log still holds the first start's line, so a count of one means the second start added
  // none. The new name no longer begins like a record's.
  EXPECT_EQ(lines_about("pending-crash-report.3-4-0"), 1u);
}

TEST_F(CrashReporting, AFaultyRecordIsDiscardedWithOneLine) {
  // The reason must be the exact end of the logged line. The signal 4294967307 is 2^32 + 11, which
  // would read as a plausible 11 if it were cut to 32 bits; the out-of-range time has twenty
  // digits and doesn't fit in 64 bits. In the row that is cut short, what gives it away is the
  // missing newline at the end.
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
    // Looks at this round's lines alone, as the log also holds those of earlier rounds.
    for (const auto& line : std::vector(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end())) {
      if (!line.text.starts_with("[quorvel] crash record ")) continue;
      ++discarded;
      EXPECT_TRUE(line.text.ends_with(" discarded: " + c.reason)) << line.text;
      EXPECT_EQ(line.stream, Stream::Err);
    }
    // Exactly one line, so a record with a fault is reported once and its remaining lines aren't
    // complained about.
    EXPECT_EQ(discarded, 1u);
    EXPECT_EQ(files_in(crash_dir), std::vector<std::string>{});
    cr::reset_for_tests();
  }
  // Checked after all rounds: no part of a faulty record was sent.
  EXPECT_EQ(ingest.requests(), 0u);
}

TEST(CrashRecord, ReadsWhatTheHandlerWrites) {
  // An unknown key is passed over, so a record written by a newer release can still be read after
  // a downgrade.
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
  // Addresses are read as hex and keep the order of the file, which is the order of the stack.
  EXPECT_EQ(framed->frames, (std::vector<std::uint64_t>{0x55d0c0de1234, 0x7f0000001000}));
  ASSERT_EQ(framed->images.size(), 2u);
  EXPECT_EQ(framed->images[0].addr, 0x55d0c0de0000u);
  EXPECT_EQ(framed->images[0].size, 0x4000u);
  EXPECT_EQ(framed->images[0].build_id, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(framed->images[0].name, "/usr/bin/quorvel");
  // A dash in the file stands for an image without a build ID and is read as an empty string.
  EXPECT_EQ(framed->images[1].build_id, "");
  EXPECT_EQ(framed->images[1].name, "linux-vdso.so.1");

  auto exception = cr::parse_crash_record("quorvel-crash 1\nkind=exception\ntype=std::runtime_error\n");
  ASSERT_TRUE(exception) << exception.error();
  EXPECT_EQ(exception->type, "std::runtime_error");
  // A record without a time is accepted, and zero marks that it had none.
  EXPECT_EQ(exception->time, 0);
}

}  // namespace
}  // namespace quorvel
