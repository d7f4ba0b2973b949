/*
 * Checks the dictation history from its JSON text up to what happens when the disk is full. Tests
 * that touch the disk work in a temporary data root, call the history functions with a host, and
 * then compare what the list reports with what lies in the file. The active user held by the host
 * decides which history.json is meant, so signing in or out between calls redirects them. Entries
 * whose write failed wait in the pending member of HistoryState, and a later append, a call to
 * write_pending or the retry timer brings them to disk. Lists run from newest to oldest
 * throughout.
 */
#include "data_fixture.hpp"
#include "support/process.hpp"
#include "support/threads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <set>
#include <thread>

namespace quorvel {
namespace {

using testing::DataFixture;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
constexpr auto Err = log::Stream::Err;

// The keys a record can't do without, as a fragment with no braces, so that a case can add more
// keys behind them. Leaving out output_mode, polished_text, status and kind lets a test see their
// defaults.
constexpr const char* REQUIRED_ONLY =
    R"("id":"h1","timestamp_ms":5,"profile_name":"P","language":"de","tone":"t","prompt_template":"x",)"
    R"("transcript_native":"n")";

// The comma goes in only when there is something to add, since a trailing comma would make the
// record invalid JSON and the case would fail for the wrong reason.
std::string record(const std::string& extra) {
  return std::string("{") + REQUIRED_ONLY + (extra.empty() ? "" : "," + extra) + "}";
}

// The polished text is the transcript plus "!", so a mix-up of the two fields shows. Prompt
// template, status and kind stay at the defaults of HistoryEntry, and the timestamp is not zero
// because append replaces a zero.
HistoryEntry entry(std::string id, std::string text = "t") {
  HistoryEntry e;
  e.id = std::move(id);
  e.timestamp_ms = 1000;
  e.profile_name = "Default";
  e.language = "auto";
  e.tone = "professional";
  e.output_mode = "same_language";
  e.transcript_native = text;
  e.polished_text = text + "!";
  return e;
}

struct HistoryFixture : DataFixture {
  // A reference to the state the host holds, so tests see the live pending entries and can change
  // the timer's interval.
  HistoryState& state() { return *host.state<HistoryState>(); }
  // This is the signed-out user's file whoever is signed in; tests that sign in as u1 build that
  // path themselves.
  fs::path file() { return signed_out() / "history.json"; }
  // Writes past the history code, which is how malformed text and older keys get into the file.
  void put(const std::string& text) { write_file(file(), text); }
};

TEST(HistoryRecord, ReadingRules) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // nullptr: reads
  };
  // Error texts are compared whole. The timestamp cases also lack other required keys, yet expect
  // the complaint about the value: a bad value is reported before a missing field. The positional
  // case shows that a record may also be an array of values instead of an object.
  std::vector<Case> cases = {
      {"required keys only", "[" + record("") + "]", nullptr},
      {"bad timestamp: negative", R"([{"id":"h","timestamp_ms":-1}])",
       "invalid value: integer `-1`, expected u64"},
      {"bad timestamp: fraction", R"([{"id":"h","timestamp_ms":1.5}])",
       "invalid type: floating point `1.5`, expected u64"},
      {"bad timestamp: quoted", R"([{"id":"h","timestamp_ms":"1"}])",
       "invalid type: string \"1\", expected u64"},
      {"null text", "[" + record(R"("kind":null)") + "]", "invalid type: null, expected a string"},
      {"number as text", "[" + record(R"("polished_text":3)") + "]",
       "invalid type: integer `3`, expected a string"},
      {"both text keys", "[" + record(R"("polished_text":"a","polished_english":"b")") + "]",
       "duplicate field `polished_text`"},
      {"repeated key", "[" + record(R"("status":"a","status":"a")") + "]", "duplicate field `status`"},
      {"unknown keys", "[" + record(R"("extra":{"a":[null]},"stt_mode":"x")") + "]", nullptr},
      {"not a list", "{}", "invalid type: map, expected a sequence"},
      {"element not a record", "[1]", "invalid type: integer `1`, expected struct HistoryEntry"},
      {"positional", R"([["h1",5,"P","","","","","de","t","","x","n"]])", nullptr},
      {"empty", "[]", nullptr},
  };
  // The cases hold bare pointers into these strings. A vector would move its strings as it grows,
  // and a short string can keep its characters inside the object, so the pointers could dangle;
  // push_back on a deque leaves existing elements where they are.
  std::deque<std::string> missing_errors;  // keeps the texts in place
  for (const char* key :
       {"id", "timestamp_ms", "profile_name", "language", "tone", "prompt_template", "transcript_native"}) {
    // Starts from a complete record each time, so exactly one key is absent and the error must
    // name that one.
    auto j = nlohmann::ordered_json::parse(record(""));
    j.erase(key);
    missing_errors.push_back(std::string("missing field `") + key + "`");
    cases.push_back({key, "[" + j.dump() + "]", missing_errors.back().c_str()});
  }
  for (const auto& c : cases) {
    auto r = history::parse_history(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.label << ": " << r.error();
    } else {
      // Has to stop the test here, because the next line reads the error, which exists only when
      // parsing failed.
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }

  // The older key polished_english fills polished_text. Absent status and kind become "success"
  // and "dictation", while an absent output_mode stays empty.
  auto defaults = history::parse_history("[" + record(R"("polished_english":"old")") + "]");
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)[0].polished_text, "old");
  EXPECT_EQ((*defaults)[0].status, "success");
  EXPECT_EQ((*defaults)[0].kind, "dictation");
  EXPECT_EQ((*defaults)[0].output_mode, "");
}

TEST(HistoryRecord, FileAndReplyForms) {
  EXPECT_EQ(*history::history_to_text({}), "[]");
  HistoryEntry e = entry("h_1_0", "grüß \"dich\"");
  // A pipeline field with a value, to show that neither the disk form nor the reply form lets it
  // out.
  e.stt_provider = "leaked";
  // An exact match: two-space indent, fixed key order, umlauts as plain UTF-8 and no newline at
  // the end.
  EXPECT_EQ(*history::history_to_text(history::cloud_history_for_disk({e})), R"([
  {
    "id": "h_1_0",
    "timestamp_ms": 1000,
    "profile_name": "Default",
    "language": "auto",
    "tone": "professional",
    "output_mode": "same_language",
    "prompt_template": "",
    "transcript_native": "grüß \"dich\"",
    "polished_text": "grüß \"dich\"!",
    "status": "success",
    "kind": "dictation"
  }
])");
  // The entry still has its stt_provider here, since the disk form was made from a copy, so the
  // reply form must leave the field out by itself.
  EXPECT_EQ(
      history::to_reply_json(e).dump(),
      R"({"id":"h_1_0","timestamp_ms":1000,"profile_name":"Default","language":"auto","tone":"professional",)"
      R"("output_mode":"same_language","prompt_template":"","transcript_native":"grüß \"dich\"",)"
      R"("polished_text":"grüß \"dich\"!","status":"success","kind":"dictation"})");
  // A pipeline key counts even when its value is empty, but the same kind of name inside dictated
  // text doesn't, or such a file would be rewritten again and again.
  EXPECT_TRUE(history::history_file_needs_normalize(R"({"request_ids":""})"));
  EXPECT_FALSE(history::history_file_needs_normalize(R"({"polished_text":"an stt_model"})"));
}

TEST(History, AppendKeepsTheNewest200) {
  HistoryFixture f;
  std::vector<HistoryEntry> full;
  // Fills the list to its limit with old0 as the newest and old199 as the oldest.
  for (int i = 0; i < 200; ++i) full.push_back(entry("old" + std::to_string(i)));
  ASSERT_TRUE(history::write_all(f.host, full));
  history::append(f.host, entry("new"));
  auto list = history::history_list(f.host, f.state()).value();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().id, "new");
  EXPECT_EQ(list[1].id, "old0");
  // The new entry takes the front, old0 moves to index 1, and old199 is the one that falls off.
  EXPECT_EQ(list.back().id, "old198");
  // Dictated text is private: only the owner may read the file or enter its folder.
  EXPECT_EQ(mode_of(f.file()), 0600u);
  EXPECT_EQ(mode_of(f.signed_out()), 0700u);
}

TEST(History, AppendFillsBlanks) {
  HistoryFixture f;
  // An id made of spaces counts as blank and is replaced, just like the zero timestamp and the
  // empty status below.
  HistoryEntry blank = entry(" ");
  blank.timestamp_ms = 0;
  blank.status = "";
  blank.kind = "";
  blank.llm_model = "gpt";
  blank.request_ids = "r1";
  history::append(f.host, blank);
  history::append(f.host, entry("keep"));
  // Appending an id that is already there adds a second entry; it neither replaces nor rejects.
  history::append(f.host, entry("keep"));
  auto list = history::history_list(f.host, f.state()).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "keep");
  EXPECT_EQ(list[1].id, "keep");
  const auto& filled = list[2];
  EXPECT_TRUE(filled.id.starts_with("h_")) << filled.id;
  // The bound proves that the time came from the clock in milliseconds, as a count in seconds
  // would be about a thousand times smaller.
  EXPECT_GT(filled.timestamp_ms, 1'600'000'000'000u);
  EXPECT_EQ(filled.status, "success");
  // Unlike the status, an empty kind is kept as it is.
  EXPECT_EQ(filled.kind, "");
  EXPECT_EQ(read_file(f.file()).find("gpt"), std::string::npos);
  EXPECT_EQ(read_file(f.file()).find("r1"), std::string::npos);
}

TEST(History, NoVoiceEntryCarriesTheActiveProfile) {
  HistoryFixture f;
  ZenukConfig c;
  c.profiles = {
      Profile{.id = "a", .name = "A"},
      Profile{.id = "b", .name = "Mail", .language = "de", .prompt_template = "p", .tone = "casual"}};
  // The active profile is the second one, so code that simply took the first would give "A" and
  // fail.
  c.active_profile_id = "b";
  f.register_config(c);
  history::append_no_voice_from_active_profile(f.host);
  auto list = history::history_list(f.host, f.state()).value();
  ASSERT_EQ(list.size(), 1u);
  const auto& e = list[0];
  EXPECT_EQ(e.profile_name, "Mail");
  EXPECT_EQ(e.language, "de");
  EXPECT_EQ(e.tone, "casual");
  EXPECT_EQ(e.output_mode, "same_language");
  EXPECT_EQ(e.prompt_template, "p");
  EXPECT_EQ(e.transcript_native, "");
  EXPECT_EQ(e.polished_text, "");
  EXPECT_EQ(e.status, "no_voice");
  EXPECT_EQ(e.kind, "dictation");
}

TEST(History, ListRewritesOlderKeysAndHidesPipelineFields) {
  HistoryFixture f;
  f.put("[" + record(R"("polished_english":"old","stt_provider":"x","request_ids":"r")") + "]");
  auto list = history::history_list(f.host, f.state()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].polished_text, "old");
  EXPECT_EQ(list[0].stt_provider, "");
  // Listing also rewrites the file: the old key has its new name and the pipeline fields are gone,
  // so the next listing finds nothing to normalize.
  std::string now = read_file(f.file());
  EXPECT_NE(now.find("\"polished_text\": \"old\""), std::string::npos) << now;
  EXPECT_FALSE(history::history_file_needs_normalize(now)) << now;
}

TEST(History, AnUnreadableFileFailsTheListWithItsReasonAndIsKept) {
  // Three ways to be unreadable: both text keys at once, a missing tone, and a byte that is not
  // valid UTF-8.
  for (std::string bad : {"[" + record(R"("polished_text":"a","polished_english":"b")") + "]",
                          std::string(R"([{"id":"h","timestamp_ms":1,"profile_name":"p","language":"l",)"
                                      R"("prompt_template":"","transcript_native":""}])"),
                          std::string("[{\"id\":\"h\",\"profile_name\":\"\xff\"}]")}) {
    HistoryFixture f;
    f.put(bad);
    auto list = history::history_list(f.host, f.state());
    ASSERT_FALSE(list.has_value()) << "an unreadable file listed as " << list->size() << " entries";
    EXPECT_TRUE(list.error().starts_with("Your history could not be read (")) << list.error();
    EXPECT_NE(list.error().find(f.file().string()), std::string::npos) << list.error();
    EXPECT_TRUE(f.logs.has_prefix(Err, "[quorvel] history.json could not be read ("));
    // Delete reports the entry as not found instead of repeating the read error, and it must not
    // write, or the user would lose text that could still be rescued by hand.
    EXPECT_EQ(history::history_delete(f.host, f.state(), "h"), fail("history entry not found"));
    EXPECT_EQ(read_file(f.file()), bad);
  }
}

TEST(History, AFolderInThePlaceOfTheFileFailsTheList) {
  HistoryFixture f;
  // Creates a folder named history.json, so the path exists but can't be read as a file.
  fs::create_directories(f.file());
  auto list = history::history_list(f.host, f.state());
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().starts_with("Your history could not be read (not a file)")) << list.error();
  EXPECT_TRUE(fs::is_directory(f.file()));
}

TEST(History, AppendKeepsAnUnreadableFileAside) {
  HistoryFixture f;
  // A list cut off in the middle, as the text that must survive. Append can't merge into it, so it
  // moves the file aside and starts a new list.
  const std::string corrupt = R"([{"id":"h1","timestamp_ms":1,"profile_name":"dictated words",)";
  f.put(corrupt);
  history::append(f.host, entry("new"));

  auto list = history::history_list(f.host, f.state()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "new");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(f.signed_out()))
    if (e.path().filename().string().starts_with("history.json.corrupt-")) aside.push_back(e.path());
  // Exactly one file is set aside, with its bytes unchanged.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), corrupt);
  EXPECT_TRUE(f.logs.has_prefix(Err, "[quorvel] history.json could not be read ("));
  EXPECT_TRUE(f.logs.has_prefix(Err, "[quorvel] history.json could not be read"));
  bool names_aside = false;
  // The log line has to end with the full path, so that the user can find the kept file.
  for (const auto& l : f.logs.lines())
    if (l.text.ends_with("; kept it as " + aside[0].string())) names_aside = true;
  EXPECT_TRUE(names_aside);

  // The scrub after a sign-in never writes over an unreadable file either.
  f.put("not json \"stt_model\"");
  // The text contains a quoted stt_model, so a search for the key finds work to do; the parse then
  // fails and the file has to stay as it is.
  history::scrub_cloud_history(f.host);
  EXPECT_EQ(read_file(f.file()), "not json \"stt_model\"");
}

TEST(History, DeleteAndClear) {
  HistoryFixture f;
  // An id of nothing but spaces is refused as missing, which is a different error from an id that
  // isn't in the list.
  EXPECT_EQ(history::history_delete(f.host, f.state(), "  "), fail("missing history id"));
  ASSERT_TRUE(history::write_all(f.host, {entry("a"), entry("b"), entry("a"), entry(" b")}));
  const std::string before = read_file(f.file());
  EXPECT_EQ(history::history_delete(f.host, f.state(), "zz"), fail("history entry not found"));
  EXPECT_EQ(read_file(f.file()), before);

  // The requested id is trimmed to "a", and both entries with that id go. From a, b, a, " b" the
  // list keeps b and " b", whose leading space is preserved.
  ASSERT_TRUE(history::history_delete(f.host, f.state(), "  a \t"));
  auto list = history::history_list(f.host, f.state()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].id, " b");

  ASSERT_TRUE(history::history_clear(f.host, f.state()));
  // Clearing leaves a file with an empty list instead of removing it.
  EXPECT_EQ(read_file(f.file()), "[]");
  EXPECT_TRUE(history::history_list(f.host, f.state()).value().empty());
}

TEST(History, MissingFileListsEmptyAndCreatesNothing) {
  HistoryFixture f;
  EXPECT_TRUE(history::history_list(f.host, f.state()).value().empty());
  EXPECT_FALSE(fs::exists(f.file()));
}

TEST(History, ScrubRemovesPipelineFieldsOnlyWhenPresent) {
  HistoryFixture f;
  const std::string clean = *history::history_to_text({entry("a")});
  f.put(clean);
  // Comparing text alone would miss a rewrite with the same content, so the write time is checked
  // too.
  auto before = fs::last_write_time(f.file());
  history::scrub_cloud_history(f.host);
  EXPECT_EQ(read_file(f.file()), clean);
  EXPECT_EQ(fs::last_write_time(f.file()), before);

  f.put("[" + record(R"("llm_model":"gpt")") + "]");
  history::scrub_cloud_history(f.host);
  EXPECT_EQ(read_file(f.file()).find("llm_model"), std::string::npos);

  // Without the history state, nothing happens.
  testing::FakeHost bare;
  // This host looks at the same data folder but has no HistoryState, so the scrub must leave the
  // pipeline key in place.
  bare.set_data_dir(f.data_root() / "com.quorvel.app");
  f.put("[" + record(R"("llm_model":"gpt")") + "]");
  history::scrub_cloud_history(bare);
  EXPECT_NE(read_file(f.file()).find("llm_model"), std::string::npos);
}

TEST(History, FollowsTheActiveUser) {
  HistoryFixture f;
  f.sign_in("u1");
  history::append(f.host, entry("mine"));
  EXPECT_TRUE(fs::exists(f.users() / "u1" / "history.json"));
  // No id means signed out: the list now comes from the _logged_out folder, where u1's entry must
  // not show.
  user_data::set_active_user_id(f.host, std::nullopt);
  EXPECT_TRUE(history::history_list(f.host, f.state()).value().empty());
  history::append(f.host, entry("signed-out"));
  EXPECT_EQ(history::history_list(f.host, f.state()).value()[0].id, "signed-out");
}

// Appends and deletes while another thread signs the user in and out:
// each write must go back to the file its read came from.
TEST(History, WritesStayWithTheUserWhoseFileWasRead) {
  HistoryFixture f;
  const fs::path mine = f.users() / "u1" / "history.json";
  f.sign_in("u1");
  for (const char* id : {"u1-a", "u1-b", "u1-c"}) history::append(f.host, entry(id));
  user_data::set_active_user_id(f.host, std::nullopt);
  history::append(f.host, entry("out-a"));

  // Shared by both threads, hence atomic; the switcher stops at its next check.
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (bool in = true; !done.load(); in = !in)
      user_data::set_active_user_id(f.host, in ? std::optional<std::string>("u1") : std::nullopt);
  });
  for (int round = 0; round < 60; ++round) {
    std::string id = fmt::format("new-{}", round);
    // The user may change between this append and the delete that follows, which then looks in the
    // other file and finds nothing. That is a valid outcome, so the result of the delete is
    // ignored.
    history::append(f.host, entry(id));
    (void)history::history_delete(f.host, f.state(), id);
  }
  done = true;
  // The files are read only after the join, when no one switches users any more.
  switcher.join();

  auto ids_in = [](const fs::path& file) {
    std::set<std::string> ids;
    auto parsed = history::parse_history(read_file(file));
    EXPECT_TRUE(parsed) << file;
    if (parsed)
      for (const auto& e : *parsed) ids.insert(e.id);
    return ids;
  };
  // At most 64 entries are appended in this test, far below the limit of 200, so a missing id
  // can't be due to trimming. It would mean that one user's list was written over the other's.
  auto signed_in = ids_in(mine);
  auto signed_out = ids_in(f.file());
  for (const char* id : {"u1-a", "u1-b", "u1-c"}) {
    EXPECT_TRUE(signed_in.contains(id)) << id;
    EXPECT_FALSE(signed_out.contains(id)) << id;
  }
  EXPECT_TRUE(signed_out.contains("out-a"));
  EXPECT_FALSE(signed_in.contains("out-a"));
}

using testing::FullDisk;

std::vector<std::string> ids_of(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// Reads the file directly, because history_list would also show entries that are still waiting in
// memory. A parse failure is recorded and gives an empty list, since a function that returns a
// value can't use ASSERT.
std::vector<std::string> ids_on_disk(const fs::path& file) {
  auto parsed = history::parse_history(read_file(file));
  EXPECT_TRUE(parsed) << file;
  return parsed ? ids_of(*parsed) : std::vector<std::string>{};
}

// Tests count these lines to tell a reported failure from a silent retry.
std::vector<std::string> failure_lines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.stream == Err && l.text.starts_with("[zenuk] failed to write history: ")) out.push_back(l.text);
  return out;
}

TEST(HistoryFullDisk, KeptEntriesReachTheFileWithTheNextAppend) {
  HistoryFixture f;
  ASSERT_TRUE(history::write_all(f.host, {entry("old")}));
  {
    // Writes fail while this object lives, and the end of the block makes room again.
    FullDisk full;
    history::append(f.host, entry("a"));
    history::append(f.host, entry("b"));
    EXPECT_EQ(ids_on_disk(f.file()), std::vector<std::string>{"old"});
    // The list shows them meanwhile, and one line per failed write.
    EXPECT_EQ(ids_of(history::history_list(f.host, f.state()).value()),
              (std::vector<std::string>{"b", "a", "old"}));
    auto lines = failure_lines(f.logs);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("(1 entry kept to write later)")) << lines[0];
    // The number covers everything waiting so far, not just the entry of this append.
    EXPECT_TRUE(lines[1].ends_with("(2 entries kept to write later)")) << lines[1];
  }
  // One successful append writes the waiting entries as well, in their order: c, then b and a,
  // then what was on disk.
  history::append(f.host, entry("c"));
  EXPECT_EQ(ids_on_disk(f.file()), (std::vector<std::string>{"c", "b", "a", "old"}));
  EXPECT_TRUE(f.state().pending.empty());
  EXPECT_EQ(failure_lines(f.logs).size(), 2u);
  // Nothing of the failed writes was left behind in the folder.
  for (const auto& e : fs::directory_iterator(f.signed_out()))
    EXPECT_EQ(e.path().filename(), "history.json") << e.path();
}

TEST(HistoryFullDisk, KeptEntriesAreWrittenAtQuitWithinTheCap) {
  HistoryFixture f;
  ASSERT_TRUE(history::write_all(f.host, {entry("old")}));
  FullDisk full;
  // Five more than the limit: e0 to e4 are dropped from memory, and e5 to e204 remain. Later these
  // 200 also push "old" out of the file.
  for (int i = 0; i < 205; ++i) history::append(f.host, entry(fmt::format("e{}", i)));
  EXPECT_EQ(f.state().pending.size(), history::MAX_ENTRIES);
  EXPECT_EQ(failure_lines(f.logs).size(), 205u);
  // Still full at quit: they stay, with one more line.
  history::write_pending(f.host);
  EXPECT_EQ(failure_lines(f.logs).size(), 206u);
  EXPECT_EQ(f.state().pending.size(), history::MAX_ENTRIES);

  full.lift();
  history::write_pending(f.host);
  auto ids = ids_on_disk(f.file());
  ASSERT_EQ(ids.size(), history::MAX_ENTRIES);
  EXPECT_EQ(ids.front(), "e204");
  EXPECT_EQ(ids.back(), "e5");
  EXPECT_TRUE(f.state().pending.empty());
  EXPECT_EQ(failure_lines(f.logs).size(), 206u);
  // With nothing kept, quitting writes nothing.
  const auto before = fs::last_write_time(f.file());
  history::write_pending(f.host);
  EXPECT_EQ(fs::last_write_time(f.file()), before);
}

// Counts threads in the whole process, including timers of other hosts, so tests mostly compare
// against an earlier count.
std::size_t retry_threads() {
  return running_threads_named("quorvel-history-retry");
}

// Space can come back with no dictation after it: a timer tries the kept
// entries again, quietly while the disk stays full, and ends once they are
// written.
TEST(HistoryFullDisk, KeptEntriesAreWrittenByTheTimerOnceSpaceIsBack) {
  HistoryFixture f;
  ASSERT_TRUE(history::write_all(f.host, {entry("old")}));
  // Puts the interval back even when an ASSERT leaves the test early, because the host outlives
  // the fixture. The saved value is taken when the object is created, so it must come before the
  // change below.
  struct Interval {
    HistoryState& state;
    std::chrono::milliseconds saved = state.retry.interval;
    ~Interval() { state.retry.interval = saved; }
  } interval{f.state()};
  f.state().retry.interval = std::chrono::milliseconds(20);
  const std::string written = "[quorvel] history entries kept from failed writes are written now";
  {
    FullDisk full;
    history::append(f.host, entry("a"));
    EXPECT_GE(retry_threads(), 1u);
    EXPECT_EQ(ids_on_disk(f.file()), std::vector<std::string>{"old"});
  }
  // The timer works on its own thread, so the test waits for its log line before it looks at the
  // file.
  ASSERT_TRUE(
      testing::eventually([&] { return f.logs.has(log::Stream::Err, written); }, std::chrono::seconds(30)));
  EXPECT_EQ(ids_on_disk(f.file()), (std::vector<std::string>{"a", "old"}));
  EXPECT_TRUE(f.state().pending.empty());
  // Only the append's own failure was reported.
  EXPECT_EQ(failure_lines(f.logs).size(), 1u);
  EXPECT_TRUE(testing::eventually([] { return retry_threads() == 0; }, std::chrono::seconds(30)));
}

// The timer belongs to the history's state: when that goes (a host, the
// process's end), the timer stops without waiting out its interval, and
// once nothing is kept it ends too.
TEST(HistoryFullDisk, TheTimerEndsWithItsStateAndWithTheLastKeptEntry) {
  testing::TempDir dir;
  std::size_t running = 0;
  {
    // A local host instead of the fixture's, which is never destroyed; the end of this block takes
    // the state and its timer down.
    testing::FakeHost host;
    host.set_data_dir(dir.path() / "com.quorvel.app");
    host.manage(ActiveUserState{});
    HistoryState state;
    // With an hour between tries, a thread that ends within ten seconds must have been woken, not
    // have run out its wait. The interval is set before the state moves into the host.
    state.retry.interval = std::chrono::hours(1);
    host.manage(std::move(state));
    FullDisk full;
    history::append(host, entry("a"));
    running = retry_threads();
    ASSERT_GE(running, 1u);
  }
  EXPECT_TRUE(testing::eventually([&] { return retry_threads() < running; }, std::chrono::seconds(10)));

  HistoryFixture f;
  struct Interval {
    HistoryState& state;
    std::chrono::milliseconds saved = state.retry.interval;
    ~Interval() { state.retry.interval = saved; }
  } interval{f.state()};
  f.state().retry.interval = std::chrono::hours(1);
  {
    FullDisk full;
    history::append(f.host, entry("b"));
  }
  running = retry_threads();
  ASSERT_GE(running, 1u);
  // Writes b along with c, which leaves nothing to retry, so the timer has to end although its
  // hour is not over.
  history::append(f.host, entry("c"));
  EXPECT_TRUE(f.state().pending.empty());
  EXPECT_TRUE(testing::eventually([&] { return retry_threads() < running; }, std::chrono::seconds(10)));
}

TEST(HistoryFullDisk, KeptEntriesStayWithTheirUserAndFollowDeleteAndClear) {
  HistoryFixture f;
  const fs::path mine = f.users() / "u1" / "history.json";
  f.sign_in("u1");
  ASSERT_TRUE(history::write_all(f.host, {entry("u1-old")}));
  FullDisk full;
  history::append(f.host, entry("u1-a"));
  history::append(f.host, entry("u1-b"));
  user_data::set_active_user_id(f.host, std::nullopt);
  // Entries of two users now wait in the same state, each bound to the file it was meant for.
  history::append(f.host, entry("out-a"));
  full.lift();

  // A signed-out append that goes through writes what every file kept, each
  // to its own file.
  history::append(f.host, entry("out-b"));
  EXPECT_EQ(ids_on_disk(f.file()), (std::vector<std::string>{"out-b", "out-a"}));
  EXPECT_EQ(ids_on_disk(mine), (std::vector<std::string>{"u1-b", "u1-a", "u1-old"}));
  EXPECT_TRUE(f.state().pending.empty());

  f.sign_in("u1");
  ASSERT_TRUE(history::history_delete(f.host, f.state(), "u1-a"));
  EXPECT_EQ(ids_of(history::history_list(f.host, f.state()).value()),
            (std::vector<std::string>{"u1-b", "u1-old"}));
  // One still kept is deleted where it waits and never comes back.
  {
    FullDisk again;
    history::append(f.host, entry("u1-e"));
  }
  // The entry was never on disk, so delete has to find it among the waiting ones; the
  // write_pending that follows would otherwise bring it back.
  ASSERT_TRUE(history::history_delete(f.host, f.state(), "u1-e"));
  history::write_pending(f.host);
  EXPECT_EQ(ids_on_disk(mine), (std::vector<std::string>{"u1-b", "u1-old"}));

  // A cleared list does not bring back what was waiting.
  {
    FullDisk again;
    history::append(f.host, entry("u1-c"));
  }
  // Clearing also drops the waiting u1-c. If it stayed, the next append would write it next to
  // u1-d.
  ASSERT_TRUE(history::history_clear(f.host, f.state()));
  history::append(f.host, entry("u1-d"));
  EXPECT_EQ(ids_on_disk(mine), std::vector<std::string>{"u1-d"});
}

TEST(History, IdsDifferWithinOneMillisecond) {
  std::set<std::string> ids;
  // The loop makes many ids within the same millisecond, so the time alone can't keep them apart.
  // The set drops duplicates, and a size of 50 means there were none.
  for (int i = 0; i < 50; ++i) ids.insert(history::new_entry_id());
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_TRUE(ids.begin()->starts_with("h_"));
}

}  // namespace
}  // namespace quorvel
