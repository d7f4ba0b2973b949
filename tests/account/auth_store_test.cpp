/*
 * Checks how sign-in tokens are read and how the refresh token is kept on disk. The token tests
 * are tables that build a token or reply as text, hand it to one auth function and compare the
 * answer, without a fixture. The file tests use a fixture that supplies the host, the token path,
 * a service that counts requests and a captured log. A load answers in two layers: the outer
 * result fails when the file cannot be read, and the inner optional is empty when there is no
 * session. Tests of start-up put the file in place before init(), so requests() and the log show
 * what start-up made of it.
 */
#include "account/auth_fixture.hpp"
#include "build_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using testing::AuthFixture;
using testing::base64url;
using testing::make_jwt;
using testing::mode_of;
using testing::read_file;
using testing::unix_now;
using testing::write_file;

// The outer segments are fixed text and only the middle one varies. "sig" is not computed from the
// payload, so cases that expect a value pass only while the readers leave the signature
// unverified.
std::string with_payload(const std::string& payload_json) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload_json) + ".sig";
}

TEST(AuthToken, PayloadIsTheSecondSegment) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<nlohmann::json> payload;
  };
  const std::string payload = R"({"sub":"u1"})";          // 12 bytes: base64url without padding
  const std::string padded_payload = R"({"sub":"u12"})";  // 13 bytes: needs '=' when padded
  // 13 bytes are four groups of three and one left over, so the padded form ends in two '='. They
  // are added by hand because base64url() is relied on to leave them out.
  std::string padded = base64url(padded_payload) + "==";
  // A third segment is optional, but a dot is not. The payload may be any JSON value, here [1,2],
  // so a caller that needs an object has to check for one.
  const Case cases[] = {
      {"three segments", with_payload(payload), nlohmann::json{{"sub", "u1"}}},
      {"two segments", "head." + base64url(payload), nlohmann::json{{"sub", "u1"}}},
      {"no dot", base64url(payload), std::nullopt},
      {"padded segment", "h." + padded + ".s", nlohmann::json{{"sub", "u12"}}},
      {"standard alphabet plus", "h.ab+c.s", std::nullopt},
      {"standard alphabet slash", "h.ab/c.s", std::nullopt},
      {"not json", "h." + base64url("not json") + ".s", std::nullopt},
      {"any json value", "h." + base64url("[1,2]") + ".s", nlohmann::json::array({1, 2})},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::jwt_payload_json(c.token), c.payload) << c.name;
}

TEST(AuthToken, ExpiryCountsThirtySecondsEarly) {
  // The clock is read once for the whole table. now + 30 stays expired however late it is checked,
  // and now + 60 leaves the run about half a minute before its answer would change.
  const std::int64_t now = unix_now();
  struct Case {
    const char* name;
    std::string exp;
    bool expired;
  };
  // An exp that is not a whole number in signed 64-bit range counts as not expired, even 100
  // seconds in the past. 9223372036854775808 is 2^63: forced into a signed value it would turn
  // negative and look long past. 18446744073709551616 is 2^64, beyond the unsigned range too.
  const Case cases[] = {
      {"now + 30", std::to_string(now + 30), true},
      {"now + 60", std::to_string(now + 60), false},
      {"past", std::to_string(now - 10), true},
      {"negative", "-5", true},
      {"fraction", std::to_string(now - 100) + ".5", false},
      {"text", "\"" + std::to_string(now - 100) + "\"", false},
      {"beyond 64 bits", "18446744073709551616", false},
      {"beyond signed 64 bits", "9223372036854775808", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::access_token_expired(with_payload(R"({"exp":)" + c.exp + "}")), c.expired) << c.name;
  // With no exp to read the answer is also "not expired", so false does not show that the token is
  // well formed.
  EXPECT_FALSE(auth::access_token_expired("no-dots-at-all"));
  EXPECT_FALSE(auth::access_token_expired(with_payload(R"({"sub":"u"})")));
}

TEST(AuthToken, AccountIdIsASanitisedSub) {
  struct Case {
    std::string sub;
    std::optional<std::string> id;
  };
  // Each sub is a JSON fragment with its own quotes, which lets 12345 stand as a number. Outer
  // spaces are trimmed but an inner one refuses the id, and 129 characters are refused, not cut to
  // 128.
  const Case cases[] = {
      {R"("  user-1_A  ")", "user-1_A"},
      {R"("user 1")", std::nullopt},
      {"\"" + std::string(129, 'a') + "\"", std::nullopt},
      {"\"" + std::string(128, 'a') + "\"", std::string(128, 'a')},
      {"12345", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::decode_user_id(with_payload(R"({"sub":)" + c.sub + "}")), c.id) << c.sub;
  EXPECT_EQ(auth::decode_user_id("nodots"), std::nullopt);
}

TEST(AuthToken, PlaceholderSettingsCountAsNotConfigured) {
  struct Case {
    const char* url;
    const char* key;
    bool configured;
  };
  // Both values are trimmed before they are judged. The project placeholder in the URL is caught
  // in each of the three spellings tried, and so is the hyphenated key in two, but YOUR_ANON
  // counts only in capitals: "your_anon" passes as a real key.
  const Case cases[] = {
      {"https://abc.example.co", "eyJ.key", true},
      {"  https://abc.example.co  ", "  eyJ.key ", true},
      {"", "eyJ.key", false},
      {"https://abc.example.co", "  ", false},
      {"https://YOUR_PROJECT.example.co", "eyJ.key", false},
      {"https://your_project.example.co", "eyJ.key", false},
      {"https://Your_Project.example.co", "eyJ.key", false},
      {"https://abc.example.co", "YOUR-ANON-KEY", false},
      {"https://abc.example.co", "Your-Anon-Key", false},
      {"https://abc.example.co", "set-YOUR_ANON-here", false},
      {"https://abc.example.co", "your_anon", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::supabase_is_configured(c.url, c.key), c.configured) << c.url << " / " << c.key;
}

TEST(AuthToken, RefreshReplyNeedsAnAccessToken) {
  struct Case {
    const char* body;
    bool readable;
    std::optional<std::string> refresh;
  };
  // A null refresh token reads the same as an absent one, and unknown fields such as "user" are
  // ignored. A repeated access_token refuses the whole reply; neither value is picked.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","user":{}})", true, "r"},
      {R"({"access_token":"a","refresh_token":null})", true, std::nullopt},
      {R"({"access_token":"a"})", true, std::nullopt},
      {R"({"refresh_token":"r"})", false, std::nullopt},
      {R"({"access_token":"a","access_token":"b"})", false, std::nullopt},
      {R"({"access_token":5})", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = auth::read_refresh_response(c.body);
    EXPECT_EQ(read.has_value(), c.readable) << c.body;
    if (read) {
      EXPECT_EQ(read->refresh_token, c.refresh) << c.body;
    }
  }
}

// GoogleTest builds a new object for each TEST_F, so each of these tests starts with its own
// fixture and no token left by another.
struct TokenFile : ::testing::Test, AuthFixture {};

TEST_F(TokenFile, MissingOrBlankFileMeansNoSession) {
  auto missing = auth::load_refresh_token(host);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  for (const char* blank : {"", "  \n\t "}) {
    write_file(token_file(), blank);
    auto read = auth::load_refresh_token(host);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::nullopt);
  }
}

// Trimming happens on the way in, so the file itself holds "tok-1" without the spaces or newline.
// The folder's mode matters as well as the file's: 0700 keeps other users from reaching what is
// inside.
TEST_F(TokenFile, StoreWritesTheTrimmedTokenOwnerOnly) {
  ASSERT_TRUE(auth::store_refresh_token(host, "  tok-1\n"));
  EXPECT_EQ(read_file(token_file()), "tok-1");
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(mode_of(support()), 0700u);
  auto loaded = auth::load_refresh_token(host);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional<std::string>("tok-1"));

  // An older file that others could read is narrowed as it is replaced.
  write_file(token_file(), "an older and much longer token");
  ASSERT_EQ(::chmod(token_file().c_str(), 0644), 0);
  ASSERT_TRUE(auth::store_refresh_token(host, "tok-2"));
  // The old text was longer, so overwriting it in place without truncation would leave its tail
  // after "tok-2".
  EXPECT_EQ(read_file(token_file()), "tok-2");
  EXPECT_EQ(mode_of(token_file()), 0600u);
  // Nothing is left beside it.
  std::size_t files = 0;
  // The bool adds 1 per regular file. The token accounts for the expected 1, and a leftover
  // temporary file would make it 2.
  for (const auto& entry : fs::directory_iterator(support())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(TokenFile, ClearTakesTheFileAndSucceedsWithoutOne) {
  ASSERT_TRUE(auth::store_refresh_token(host, "tok"));
  EXPECT_TRUE(auth::clear_refresh_token(host));
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_TRUE(auth::clear_refresh_token(host));
}

TEST_F(TokenFile, UnreadableFileIsAnError) {
  write_file(token_file(), "tok");
  ASSERT_EQ(::chmod(token_file().c_str(), 0), 0);
  // A privileged user can read a mode 0 file, so the error could not be provoked and the test
  // would fail for no fault in the code.
  if (::access(token_file().c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads files of any mode";
  auto read = auth::load_refresh_token(host);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("read refresh token file: ")) << read.error();
}

// Unlike a file that may not be read, a folder gives a successful load with no token, plus one log
// line saying why.
TEST_F(TokenFile, AFolderInItsPlaceIsNoSession) {
  fs::create_directories(token_file());
  auto read = auth::load_refresh_token(host);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::nullopt);
  EXPECT_EQ(count_prefix("[quorvel] refresh token file is not a regular file"), 1);
}

TEST_F(TokenFile, ALinkInItsPlaceIsReplacedNeverFollowed) {
  fs::path elsewhere = dir.path() / "elsewhere" / "shared-token";
  write_file(elsewhere, "someone else's file");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  fs::create_directories(support());
  fs::create_symlink(elsewhere, token_file());

  ASSERT_TRUE(auth::store_refresh_token(host, "tok-new"));
  struct stat st {};
  // lstat describes the path itself; stat would follow a link and report on its target. The mask
  // below drops the file type bits so that only permissions are compared.
  ASSERT_EQ(::lstat(token_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(token_file()), "tok-new");
  // Had the store followed the link, the other file's text or its 0644 mode would have changed.
  EXPECT_EQ(read_file(elsewhere), "someone else's file");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
}

// Reads on a thread of its own, so a read that blocks fails the test rather
// than hanging it.
std::optional<Result<std::optional<std::string>>> load_within(host::App& app, std::chrono::seconds limit) {
  // The detached thread shares ownership of the promise, so it can still set the value after this
  // function has given up. The future of std::async would not do here, because its destructor
  // waits for the task.
  auto done = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
  auto future = done->get_future();
  std::thread([&app, done] { done->set_value(auth::load_refresh_token(app)); }).detach();
  // The outer nullopt means only that time ran out; a failed load comes back as a Result holding
  // an error.
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Opening a FIFO for reading normally waits for a writer, and none exists here, so the file's kind
// has to be dealt with without such an open.
TEST_F(TokenFile, ASpecialFileCountsAsNoSessionWithoutBlocking) {
  fs::create_directories(support());
  ASSERT_EQ(::mkfifo(token_file().c_str(), 0600), 0);
  auto read = load_within(host, std::chrono::seconds(5));
  ASSERT_TRUE(read) << "reading a FIFO token file blocked";
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, std::nullopt);
  EXPECT_EQ(count_prefix("[quorvel] refresh token file is not a regular file"), 1);

  // Start-up goes on signed out and asks the service nothing.
  init();
  EXPECT_EQ(service.requests(), 0u);
  EXPECT_EQ(active_user(), std::nullopt);
  // The shorter prefix also catches differently worded warnings, so the one line from the first
  // load must still be the only one after init().
  EXPECT_EQ(count_prefix("[quorvel] refresh token file "), 1);
}

TEST(TokenFileKinds, WrongKindsAreRefusedWithOneLineAndNoContents) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const std::string secret = "SECRETBYTES";
  // The reason is the exact middle of the log line. "SECRETBYTES" has 11 bytes, so 3000 more give
  // the 3011 reported. The binary case passes a length of 4 because its text starts with a zero
  // byte, which would otherwise end it.
  const Case cases[] = {
      {"empty", [](const fs::path& p) { write_file(p, ""); }, "is empty"},
      {"binary", [&](const fs::path& p) { write_file(p, secret + std::string("\0\x01\xff\xfe", 4)); },
       "holds more than printable ASCII"},
      {"not ASCII", [&](const fs::path& p) { write_file(p, secret + "\xc3\xa9"); },
       "holds more than printable ASCII"},
      {"white space inside", [&](const fs::path& p) { write_file(p, secret + " " + secret); },
       "holds more than printable ASCII"},
      {"too long a token", [&](const fs::path& p) { write_file(p, secret + std::string(3000, 'a')); },
       "holds a token of 3011 bytes"},
      {"huge",
       [](const fs::path& p) {
         write_file(p, "SECRETBYTES");
         // Growing the file fills it with zero bytes, which are not printable either. The expected
         // reason is still the size, 50 * 1024 * 1024 = 52428800, so size is judged ahead of
         // contents.
         fs::resize_file(p, 50u * 1024 * 1024);
       },
       "is too large (52428800 bytes)"},
      // A good token behind a link is still not this program's own file.
      {"a link to a token",
       [&](const fs::path& p) {
         fs::path target = p.parent_path().parent_path() / "elsewhere-token";
         write_file(target, secret);
         fs::create_directories(p.parent_path());
         fs::create_symlink(target, p);
       },
       "is a symbolic link"},
      {"a link to nothing",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // The target does not exist, yet the link must be reported as a link and not pass
         // silently as a missing file.
         fs::create_symlink(p.parent_path() / "gone", p);
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    AuthFixture f;
    c.make(f.token_file());
    // Three loads and then init() must together leave one warning, so repeated reads do not fill
    // the log.
    for (int reads = 0; reads < 3; ++reads) {
      auto read = auth::load_refresh_token(f.host);
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(*read, std::nullopt) << c.name;
    }
    f.init();
    EXPECT_EQ(f.service.requests(), 0u) << c.name;
    EXPECT_EQ(f.count_prefix("[quorvel] refresh token file "), 1) << c.name;
    EXPECT_TRUE(f.logged(log::Stream::Err,
                         "[quorvel] refresh token file " + c.reason + "; treating it as no saved session"))
        << c.name;
    for (const auto& line : f.logs.lines()) EXPECT_EQ(line.text.find(secret), std::string::npos) << c.name;
  }
}

TEST_F(TokenFile, ConfigReplyCarriesTheServiceSettings) {
  init();
  auto config = auth::auth_get_config(state());
  ASSERT_TRUE(config);
  // Comparing dumped text also fixes the types: "true" as a string in place of the boolean would
  // fail.
  EXPECT_EQ(config->dump(), host::Json({{"supabase_url", service.url()},
                                        {"supabase_anon_key", service.anon_key()},
                                        {"site_url", std::string(build_settings::SITE_URL)},
                                        {"cloud_mode", true}})
                                .dump());
}

}  // namespace
}  // namespace quorvel
