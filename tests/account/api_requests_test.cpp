/*
 * Drives the speech API calls against a scripted backend and a fake recognition provider, then
 * inspects the result, the requests that arrived, the grant slot and the log. A prefetch runs on a
 * thread of its own and leaves its grant in the slot; dictate reads the slot to pick a road. A
 * direct grant sends the clip to the provider and the transcript to /v1/dictate/complete, while
 * the other slot states upload the clip to /v1/dictate. Replies must be set before the call that
 * uses them: scripted ones go first, in order, and then the default answers.
 */
#include "api_fixture.hpp"

#include "support/threads.hpp"

namespace quorvel {
namespace {

using namespace testing;
using Kind = CachedGrant::Kind;
using zenuk_api::SERVER_ERROR;

constexpr const char* GRANT = "/v1/stt-token";

// Edits the first profile, whose language the grant request sends. The lock is needed because the
// configuration is shared with other threads.
void set_language(ApiFixture& f, const std::string& language) {
  std::lock_guard lock(f.config_state().config_mutex);
  f.config_state().config.profiles.front().language = language;
}

// Polls for at least 4 seconds (2000 rounds of 2 ms) before giving up. Whatever is not Pending
// counts as settled, an empty slot too, so this works only because a prefetch marks the slot
// pending before it returns.
bool wait_settled(ApiFixture& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f.slot().look().kind != Kind::Pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct GrantCase {
  const char* name;
  std::string reply;
  CachedGrant outcome;
};

TEST(RecognitionGrant, RepliesBecomeGrants) {
  // The model is trimmed and, when blank, replaced by a default that depends on the mode; the
  // token is kept exactly as sent, so " t2 " stays padded. The mode is matched with case, and an
  // empty token or an unreadable reply ends as Unavailable, never as Pending.
  const std::vector<GrantCase> cases{
      {"direct", R"({"mode":"direct","token":"t1","stt_model":"  scribe_v9 "})",
       CachedGrant::direct("t1", "scribe_v9")},
      {"direct, blank model", R"({"mode":"direct","token":" t2 ","stt_model":" "})",
       CachedGrant::direct(" t2 ", "scribe_v2")},
      {"live, blank model", R"({"mode":"soniox_rt","token":"t3"})", CachedGrant::live("t3", "stt-rt-v5")},
      {"empty token", R"({"mode":"direct","token":""})", CachedGrant{Kind::Unavailable, {}, {}}},
      {"other case", R"({"mode":"DIRECT","token":"t4"})", CachedGrant{Kind::Unavailable, {}, {}}},
      {"empty object", "{}", CachedGrant{Kind::Unavailable, {}, {}}},
      {"unreadable", R"({"token":null})", CachedGrant{Kind::Unavailable, {}, {}}},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so that no grant or problem from one row can satisfy the next.
    ApiFixture f;
    f.backend.set_default("POST", GRANT, Scripted::json(200, c.reply));
    zenuk_api::prefetch_stt_token(f.host);
    ASSERT_TRUE(wait_settled(f)) << c.name;
    EXPECT_EQ(f.slot().look(), c.outcome) << c.name;
    f.expect_no_problems();
  }
}

TEST(RecognitionGrant, SendsTheActiveLanguageOrAuto) {
  // Trimming serves only to decide whether the language is blank. " de " is not blank and goes out
  // with its spaces, while "  " becomes "auto".
  for (auto [stored, sent] : std::vector<std::pair<std::string, std::string>>{
           {"pt-BR", "pt-BR"}, {"  ", "auto"}, {"", "auto"}, {" de ", " de "}}) {
    ApiFixture f;
    set_language(f, stored);
    auto grant = zenuk_api::fetch_stt_token(f.host);
    ASSERT_TRUE(grant) << grant.error().message;
    auto requests = f.backend.requests("POST", GRANT);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, nlohmann::json({{"language", sent}}).dump()) << stored;
    f.expect_no_problems();
  }
}

TEST(RecognitionGrant, FailuresLeaveUnavailableWithOneLine) {
  ApiFixture f;
  f.backend.set_default("POST", GRANT, Scripted::early_close());
  zenuk_api::prefetch_stt_token(f.host);
  ASSERT_TRUE(wait_settled(f));
  EXPECT_EQ(f.slot().look().kind, Kind::Unavailable);
  // One prefetch makes two requests, because a connection closed early is tried once more before
  // the failure is recorded. Only the final failure is logged.
  EXPECT_EQ(f.backend.count("POST", GRANT), 2u);
  EXPECT_EQ(f.count_prefix("[quorvel] stt-token prefetch: No connection. Your recording was discarded."), 1);

  // A 503 is sent again after the pause, with no line of its own.
  f.backend.script("POST", GRANT, {Scripted::json(503, "")});
  f.backend.set_default("POST", GRANT, Scripted::json(200, R"({"mode":"direct","token":"t"})"));
  auto grant = zenuk_api::fetch_stt_token(f.host);
  ASSERT_TRUE(grant && *grant);
  // Two requests from the prefetch above, then the 503 and its successful repeat: 2 + 2 = 4.
  EXPECT_EQ(f.backend.count("POST", GRANT), 4u);
}

TEST(RecognitionGrant, AnOlderGrantNeverOverwritesANewerOne) {
  ApiFixture f;
  // The first request answers late, after the second prefetch has finished.
  f.backend.script(
      "POST", GRANT,
      {Scripted::json(200, R"({"mode":"direct","token":"old"})").after(std::chrono::milliseconds(400)),
       Scripted::json(200, R"({"mode":"soniox_rt","token":"new"})")});
  zenuk_api::prefetch_stt_token(f.host);
  // Replies are handed out in order of arrival. Without this wait the second prefetch could arrive
  // first and take the slow "old" reply meant for the first.
  ASSERT_TRUE(f.backend.wait_for("POST", GRANT, 1));
  zenuk_api::prefetch_stt_token(f.host);
  // The second prefetch settles the slot while the first is still held back for its 400 ms.
  ASSERT_TRUE(wait_settled(f));
  EXPECT_EQ(f.slot().look(), CachedGrant::live("new", "stt-rt-v5"));
  // Wait for the older thread to finish, then look again.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(f.slot().look(), CachedGrant::live("new", "stt-rt-v5"));

  // The other way round: the newer one is still running when the older one
  // ends, so the slot stays pending until its own grant arrives.
  f.backend.script(
      "POST", GRANT,
      {Scripted::json(200, R"({"mode":"direct","token":"first"})"),
       Scripted::json(200, R"({"mode":"direct","token":"second"})").after(std::chrono::milliseconds(300))});
  // The count carries over from the first half, so the wait below has to be relative to it.
  auto before = f.backend.count("POST", GRANT);
  zenuk_api::prefetch_stt_token(f.host);
  ASSERT_TRUE(f.backend.wait_for("POST", GRANT, before + 1));
  zenuk_api::prefetch_stt_token(f.host);
  ASSERT_TRUE(wait_settled(f));
  EXPECT_EQ(f.slot().look(), CachedGrant::direct("second", "scribe_v2"));
}

TEST(Dictation, ProxyUploadWireFormAndResult) {
  ApiFixture f;
  // The profile asks for one recognition provider, but the upload must name another, since the
  // payload sets its own. The profile's name has to stay on this machine.
  Profile p = Profile::default_from("de", "casual");
  p.name = "Never sent";
  p.stt_provider = "groq";
  f.backend.set_default("POST", "/v1/dictate",
                        Scripted::json(200, dictate_reply({{"timings_ms", {{"stt", 120}, {"polish", 80}}}})));
  auto wav = wav_clip(800);
  auto result = zenuk_api::dictate(f.host, wav, p);  // the slot is empty: proxy road
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->route, "proxy");
  // On this road the times come from the timings in the reply. No raw samples are written, so
  // pcm_write_ms stays unset.
  EXPECT_EQ(result->stt_ms, 120u);
  EXPECT_EQ(result->polish_ms, 80u);
  EXPECT_FALSE(result->pcm_write_ms);
  EXPECT_EQ(result->polished_english, "Hello, world.");
  EXPECT_EQ(result->request_id, "req-1");

  auto uploads = f.backend.requests("POST", "/v1/dictate");
  ASSERT_EQ(uploads.size(), 1u);
  // The list is compared in order and in full, so an extra part would fail here as well.
  EXPECT_EQ(uploads[0].part_names(), (std::vector<std::string>{"audio", "profile"}));
  EXPECT_EQ(uploads[0].part("audio")->content, std::string(wav.begin(), wav.end()));
  auto profile = nlohmann::json::parse(uploads[0].part("profile")->content);
  EXPECT_EQ(profile["stt_provider"], "elevenlabs");
  EXPECT_EQ(profile["language"], "de");
  EXPECT_FALSE(profile.contains("name"));
  f.expect_no_problems();

  // The last argument adds a third part. When it is false the part is left out altogether rather
  // than sent with a false value, as the first upload shows.
  auto fallback = zenuk_api::dictate_proxy(f.host, wav, p, true);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(f.backend.requests("POST", "/v1/dictate")[1].part_names(),
            (std::vector<std::string>{"audio", "profile", "prefer_fallback"}));
  f.expect_no_problems();
}

TEST(Dictation, ResultDefaultsByRoad) {
  DictateResponse blank;
  // Names made only of spaces or tabs count as absent. A recognition name then falls back to the
  // argument passed for it, while the language model names become "?".
  blank.stt_provider = "  ";
  blank.llm_model = "\t";
  auto proxy = zenuk_api::dictate_result_from_body(blank, std::nullopt, "proxy", "", "");
  EXPECT_EQ(proxy.stt_provider, "");
  EXPECT_EQ(proxy.stt_model, "");
  EXPECT_EQ(proxy.llm_provider, "?");
  EXPECT_EQ(proxy.llm_model, "?");
  EXPECT_FALSE(proxy.stt_ms);
  EXPECT_FALSE(proxy.polish_ms);
  blank.stt_model = " m ";
  // The body has no timings, so the caller's own 7 ms is reported. " m " is trimmed and wins over
  // the passed "scribe_v2", whereas the blank provider gives way to "elevenlabs".
  auto direct = zenuk_api::dictate_result_from_body(blank, 7, "direct", "elevenlabs", "scribe_v2");
  EXPECT_EQ(direct.stt_provider, "elevenlabs");
  EXPECT_EQ(direct.stt_model, "m");
  EXPECT_EQ(direct.stt_ms, 7u);
}

TEST(Dictation, CompletionAndLiveRoad) {
  ApiFixture f;
  // The reply names another provider and model on purpose: the live road must report its own pair,
  // whatever the backend says.
  f.backend.set_default("POST", "/v1/dictate/complete",
                        Scripted::json(200, dictate_reply({{"stt_provider", "other"}, {"stt_model", "x"}})));
  Profile p = Profile::default_from("en", "casual");
  // The blank model turns into the live default, and a sample count of 0 is raised to 1 in the
  // request below.
  auto live = zenuk_api::complete_from_live_transcript(f.host, p, "hello", 0, 2.5, " ", 333, false);
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(live->route, "soniox_rt");
  EXPECT_EQ(live->stt_provider, "soniox");
  EXPECT_EQ(live->stt_model, "stt-rt-v5");
  EXPECT_EQ(live->stt_ms, 333u);
  auto sent = nlohmann::json::parse(f.backend.requests("POST", "/v1/dictate/complete")[0].body);
  EXPECT_EQ(sent["sample_count"], 1);
  EXPECT_EQ(sent["audio_duration_seconds"], 2.5);
  EXPECT_EQ(sent["skip_polish"], false);
  EXPECT_EQ(sent["transcript_native"], "hello");
  EXPECT_EQ(sent["transcript_english_raw"], "");

  // Having no duration is allowed and must not turn into 0. NaN, tried next, ends the same way
  // because JSON cannot express it.
  auto none = zenuk_api::complete_dictate(f.host, p, "t", 5, std::nullopt, 1, "m", true);
  ASSERT_TRUE(none);
  sent = nlohmann::json::parse(f.backend.requests("POST", "/v1/dictate/complete")[1].body);
  EXPECT_TRUE(sent["audio_duration_seconds"].is_null());
  EXPECT_EQ(sent["skip_polish"], true);
  auto nan = zenuk_api::complete_dictate(f.host, p, "t", 5, std::nan(""), 1, "m", false);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(nlohmann::json::parse(
                  f.backend.requests("POST", "/v1/dictate/complete")[2].body)["audio_duration_seconds"]
                  .is_null());

  // A text that is not UTF-8 fails before anything is sent.
  auto bad = zenuk_api::complete_dictate(f.host, p, "\xc3", 5, 1.0, 1, "m", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, SERVER_ERROR);
  // One live completion and two plain ones were sent. The lone byte 0xc3 opens a two-byte
  // character that never ends, so the fourth call stops while its body is being built.
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate/complete"), 3u);
  f.expect_no_problems();
}

TEST(Dictation, PolishReplyWithoutTextIsAServerError) {
  ApiFixture f;
  // The status is 200, so the failure comes from reading the body, where polished_english is
  // required. The user sees the general server error, and the parse detail goes to the log only.
  f.backend.set_default("POST", "/v1/polish", Scripted::json(200, R"({"request_id":"r"})"));
  auto result = zenuk_api::polish_written(f.host, Profile::default_from("en", "casual"), "text");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (SpeechError{std::string(SERVER_ERROR), std::nullopt, false}));
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err, "[quorvel] /v1/polish parse failed: "));
  EXPECT_TRUE(f.logs.has_prefix(log::Stream::Err, "[quorvel] /v1/polish parse failed: ") &&
              f.count_prefix("[quorvel] /v1/polish parse failed: ") == 1);
  auto sent = nlohmann::json::parse(f.backend.requests("POST", "/v1/polish")[0].body);
  EXPECT_EQ(sent["source"], "written");
  f.expect_no_problems();
}

// Puts a grant straight into the slot without a prefetch, so a test can choose the road that the
// next dictate call takes.
void put_grant(ApiFixture& f, CachedGrant grant) {
  f.slot().set(std::move(grant));
}

TEST(DirectRecognition, UploadsRawSamplesWithTheTokenInTheQuery) {
  ApiFixture f;
  // The space, slash and plus all need escaping in a query. A plus sent as it is would be read
  // back as a space, and the token would no longer match.
  put_grant(f, CachedGrant::direct("tok en/+", "scribe_v9"));
  f.provider.set_default("POST", FakeBatchProvider::PATH,
                         Scripted::json(200, R"({"text":"hallo","words":[{"end":1.2},{},{"end":0.9}]})"));
  f.backend.set_default("POST", "/v1/dictate/complete",
                        Scripted::json(200, dictate_reply({{"stt_model", ""}})));
  Profile p = Profile::default_from("de-CH", "casual");
  auto wav = wav_clip(16000);
  // 16000 samples of 2 bytes plus a 44-byte header: 32000 + 44 = 32044. The upload below drops the
  // header and keeps the 32000 sample bytes.
  ASSERT_EQ(wav.size(), 32044u);
  auto result = zenuk_api::dictate(f.host, wav, p);
  ASSERT_TRUE(result) << result.error().message;
  // A direct grant is taken out of the slot when it is used, so a second dictation cannot send the
  // same token again.
  EXPECT_EQ(f.slot().look().kind, Kind::Empty);
  EXPECT_EQ(result->route, "direct");
  // The completion reply has a blank model, so the model of the grant is reported.
  EXPECT_EQ(result->stt_model, "scribe_v9");
  EXPECT_TRUE(result->pcm_write_ms);
  EXPECT_TRUE(result->stt_ms);

  auto uploads = f.provider.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].param("token"), "tok en/+");
  EXPECT_EQ(uploads[0].part_names(),
            (std::vector<std::string>{"file", "model_id", "file_format", "language_code"}));
  EXPECT_EQ(uploads[0].part("file")->filename, "clip.pcm");
  EXPECT_EQ(uploads[0].part("file")->content.size(), 32000u);
  EXPECT_EQ(uploads[0].part("file")->content, std::string(wav.begin() + 44, wav.end()));
  EXPECT_EQ(uploads[0].part("model_id")->content, "scribe_v9");
  // The provider gets the bare language: "de-CH" is cut to "de".
  EXPECT_EQ(uploads[0].part("language_code")->content, "de");

  auto completion = nlohmann::json::parse(f.backend.requests("POST", "/v1/dictate/complete")[0].body);
  EXPECT_EQ(completion["sample_count"], 16000);
  // The duration is taken from the word ends, not from the clip. Here 1.2 is used although a later
  // word ends at 0.9, so the last entry does not decide.
  EXPECT_EQ(completion["audio_duration_seconds"], 1.2);
  EXPECT_EQ(completion["transcript_native"], "hallo");
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 0u);
  f.expect_no_problems();
}

TEST(DirectRecognition, OtherFormatsAndSampleCounts) {
  ApiFixture f;
  // At 44100 the clip goes up as a whole WAV file, header included, and without the file_format
  // part. "AUTO" names no language, so language_code is left out too.
  auto wav = wav_clip(4410, 44100);
  auto scribed = zenuk_api::scribe_direct(wav, Profile::default_from("AUTO", "x"), "t", "m");
  ASSERT_TRUE(scribed) << scribed.error().message;
  EXPECT_EQ(scribed->sample_count, (wav.size() - 44) / 2);
  // This is not the clip's length, which would be 4410 / 44100 = 0.1 seconds. When the reply is
  // "{}", as below, there is no duration at all.
  EXPECT_EQ(scribed->speech_duration_seconds, 0.5);
  auto upload = f.provider.uploads().back();
  EXPECT_EQ(upload.part_names(), (std::vector<std::string>{"file", "model_id"}));
  EXPECT_EQ(upload.part("file")->filename, "clip.wav");
  EXPECT_EQ(upload.part("file")->content_type, "audio/wav");

  f.provider.set_default("POST", FakeBatchProvider::PATH, Scripted::json(200, "{}"));
  // Three bytes are fewer than the 44-byte header, so an unsigned size - 44 would wrap to a huge
  // count. The result has to be 1.
  auto tiny = zenuk_api::scribe_direct({1, 2, 3}, Profile::default_from(" ", "x"), "t", "m");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->sample_count, 1u);
  EXPECT_FALSE(tiny->speech_duration_seconds);
  EXPECT_EQ(tiny->transcript, "");
  f.expect_no_problems();

  // The code is the part before the first "-" or "_", in lower case, so "EN_us" gives "en". Blank
  // text and "auto" in any case give no code, which leaves detection to the provider.
  for (auto [language, code] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{{"pt-BR", "pt"},
                                                                       {"EN_us", "en"},
                                                                       {"zh_Hant", "zh"},
                                                                       {"Auto", std::nullopt},
                                                                       {"", std::nullopt},
                                                                       {" \t", std::nullopt},
                                                                       {"fr", "fr"}})
    EXPECT_EQ(zenuk_api::batch_language_code(language), code) << language;
}

TEST(DirectRecognition, ProviderFailuresFallBackOnce) {
  ApiFixture f;
  f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, dictate_reply()));
  // Covers an error status, a refused token, a 200 with an unreadable body and a dropped
  // connection. All four must end on the proxy road with a result, not an error.
  for (auto reply : {Scripted::json(500, "oops"), Scripted::json(401, "{}"), Scripted::garbage(200),
                     Scripted::early_close()}) {
    // Each round needs a new grant because the dictation before it used up the last one.
    put_grant(f, CachedGrant::direct("t", "scribe_v2"));
    f.provider.set_default("POST", FakeBatchProvider::PATH, reply);
    auto before = f.backend.count("POST", "/v1/dictate");
    auto result = zenuk_api::dictate(f.host, wav_clip(16000), Profile::default_from("en", "x"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->route, "proxy");
    auto uploads = f.backend.requests("POST", "/v1/dictate");
    // Exactly one more upload per failure, and it carries prefer_fallback to mark that the direct
    // road was tried first.
    ASSERT_EQ(uploads.size(), before + 1);
    ASSERT_TRUE(uploads.back().part("prefer_fallback"));
  }
  // The line gives the length of the provider's reply, 2 for "{}", and not its text.
  EXPECT_TRUE(f.logged(log::Stream::Err, "[quorvel] Scribe status=401 body_len=2"));
  EXPECT_TRUE(
      f.logs.has_prefix(log::Stream::Err, "[quorvel] direct STT failed; falling back to /v1/dictate: "));
  f.expect_no_problems();
}

TEST(DirectRecognition, SignInFailuresOfTheCompletionDoNotFallBack) {
  ApiFixture f;
  put_grant(f, CachedGrant::direct("t", "scribe_v2"));
  f.backend.set_default("POST", "/v1/dictate/complete", Scripted::json(401, ""));
  auto result = zenuk_api::dictate(f.host, wav_clip(16000), Profile::default_from("en", "x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, zenuk_api::SIGN_IN_AGAIN);
  // A 401 from the completion is tried once more and then reported. Uploading the clip would meet
  // the same sign-in problem, so /v1/dictate is not called.
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate/complete"), 2u);
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 0u);

  // The message text alone decides, since the other two fields are the same in every row. A phrase
  // may sit inside a longer message, as in "Oh: signed in on another device!", but the lower-case
  // "please sign in again." does not match.
  for (auto [message, fallbackable] :
       std::vector<std::pair<std::string, bool>>{{std::string(zenuk_api::SIGN_IN_AGAIN), false},
                                                 {std::string(zenuk_api::AUDIO_TOO_LONG), false},
                                                 {"Oh: signed in on another device!", false},
                                                 {"Confirm your email address now", false},
                                                 {std::string(zenuk_api::RATE_LIMITED), true},
                                                 {std::string(zenuk_api::NO_CONNECTION), true},
                                                 {"please sign in again.", true}})
    EXPECT_EQ(zenuk_api::direct_stt_fallbackable({message, std::nullopt, true}), fallbackable) << message;
}

TEST(DirectRecognition, SlotStatesChooseTheRoad) {
  ApiFixture f;
  f.backend.set_default("POST", "/v1/dictate", Scripted::json(200, dictate_reply()));
  const auto profile = Profile::default_from("en", "x");

  // A live grant belongs to the live road, so this call uploads by proxy and leaves the grant in
  // place.
  put_grant(f, CachedGrant::live("l", "stt-rt-v5"));
  ASSERT_TRUE(zenuk_api::dictate(f.host, wav_clip(100), profile));
  EXPECT_EQ(f.slot().look(), CachedGrant::live("l", "stt-rt-v5"));

  // Unavailable is cleared once it has been seen, so one failed prefetch does not mark later
  // dictations.
  put_grant(f, CachedGrant{Kind::Unavailable, {}, {}});
  ASSERT_TRUE(zenuk_api::dictate(f.host, wav_clip(100), profile));
  EXPECT_EQ(f.slot().look().kind, Kind::Empty);

  // Nothing will settle this slot, so the call waits its 300 ms and goes on by proxy. Pending is
  // left as it is, so that a prefetch still running could deliver its grant.
  put_grant(f, CachedGrant{Kind::Pending, {}, {}});
  ASSERT_TRUE(zenuk_api::dictate(f.host, wav_clip(100), profile));
  EXPECT_TRUE(f.logged(log::Stream::Err, "[quorvel] stt-token still pending after 300ms; using /v1/dictate"));
  EXPECT_EQ(f.slot().look().kind, Kind::Pending);
  EXPECT_EQ(f.provider.uploads().size(), 0u);
  EXPECT_EQ(f.backend.count("POST", "/v1/dictate"), 3u);
  // The direct road was never tried in these three calls, so none of them may ask for the
  // fallback.
  for (const auto& r : f.backend.requests("POST", "/v1/dictate")) EXPECT_FALSE(r.part("prefer_fallback"));
  f.expect_no_problems();
}

}  // namespace
}  // namespace quorvel
