/*
 * Follows a release from its manifest to the updater's decision: version parsing and order,
 * filling of endpoint addresses, reading of the manifest, and the full query against a fake HTTP
 * server. The query tests register a list of endpoints with the host, set the server's replies,
 * and then check both the outcome and which paths were requested. What matters most is which
 * faults move the query on to the next endpoint and which end it.
 */
#include "support/fake_update_server.hpp"
#include "support/json_read.hpp"
#include "updater_fixture.hpp"

namespace quorvel {
namespace {

using host::Json;
using testing::FakeReply;
using testing::FakeUpdateServer;
using testing::UpdaterFixture;

TEST(ReleaseVersion, OrderOfVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Build metadata takes part in the order here, unlike in Semantic Versioning precedence:
  // 0.1.22+2 is newer than 0.1.22. Numeric parts compare as numbers, so beta.2 comes before
  // beta.11 and +002 equals +2, while a word ranks above a number, as in +a over +2.
  const std::vector<Case> cases = {
      {"0.1.23", "0.1.22", 1},
      {"0.1.23-beta.1", "0.1.22", 1},
      {"0.1.23-beta.1", "0.1.23", -1},
      {"0.1.22+2", "0.1.22", 1},
      {"v0.1.23", "0.1.23", 0},
      {"vv0.1.23", "0.1.23", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"0.1.22+002", "0.1.22+2", 0},
      {"0.1.22+a", "0.1.22+2", 1},
      {"0.1.22-rc.1+b", "0.1.22-rc.1+a", 1},
      {"0.2.0", "0.10.0", -1},
  };
  for (const auto& c : cases) {
    auto a = updater::parse_version(c.a);
    auto b = updater::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(updater::compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, so the comparison has to return exactly -1, 0 or 1.
    EXPECT_EQ(updater::compare_versions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(ReleaseVersion, WrittenOutWithoutLeadingVAndWithBuild) {
  EXPECT_EQ(updater::parse_version("vv0.1.23-beta.1+7")->text(), "0.1.23-beta.1+7");
  // Exactly three numbers are required, without leading zeros. A suffix that is started must not
  // be empty or have an empty part, and a trailing space is not trimmed.
  for (const char* bad : {"", "v", "0.1", "0.1.x", "01.1.1", "0.1.1-", "0.1.1+", "0.1.1-a..b", "0.1.1 "})
    EXPECT_FALSE(updater::parse_version(bad)) << '"' << bad << '"';
}

TEST(ReleaseEndpoint, PlaceholdersEncodedFormsFirst) {
  updater::Config c;
  c.current_version = "0.1.22+build";
  struct Case {
    const char* endpoint;
    const char* filled;
  };
  // A placeholder may be written with plain braces or with %7B and %7D, and may occur more than
  // once. Values are percent-encoded as they go in, so the + of 0.1.22+build becomes %2B and is
  // not read as a space in a query string.
  const std::vector<Case> cases = {
      {"https://h/v1/desktop/{{target}}/latest.json", "https://h/v1/desktop/linux/latest.json"},
      {"https://h/v1/desktop/%7B%7Btarget%7D%7D/latest.json", "https://h/v1/desktop/linux/latest.json"},
      {"https://h/{{target}}/{{arch}}/{{bundle_type}}?v={{current_version}}&t={{target}}",
       "https://h/linux/x86_64/app?v=0.1.22%2Bbuild&t=linux"},
      {"https://h/%7B%7Bcurrent_version%7D%7D/%7B%7Barch%7D%7D", "https://h/0.1.22%2Bbuild/x86_64"},
      // The search is case-sensitive.
      {"https://h/%7b%7btarget%7d%7d/{{Target}}", "https://h/%7b%7btarget%7d%7d/{{Target}}"},
  };
  for (const auto& k : cases) EXPECT_EQ(updater::fill_endpoint(k.endpoint, c), k.filled) << k.endpoint;
  // The order is the order of preference: the key with the bundle type comes before the plain one.
  EXPECT_EQ(updater::platform_keys(c), (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
}

TEST(ReleaseManifest, ReaderFaults) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: the manifest is read
  };
  // The key name is accepted in place of version, so a manifest with both counts as repeating one
  // field, even when the values agree. A null for notes is allowed.
  const std::vector<Case> cases = {
      {"top-level package", R"({"version":"0.1.23","url":"https://h/p.tar.gz","signature":"s"})", nullptr},
      {"name for version", R"({"name":"0.1.23","url":"https://h/p","signature":"s","notes":null})", nullptr},
      {"platforms win over url",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", nullptr},
      {"no version", R"({"url":"https://h/p","signature":"s"})", "missing field `version`"},
      {"version and name", R"({"version":"0.1.23","name":"0.1.23","url":"https://h/p","signature":"s"})",
       "duplicate field `version`"},
      {"bad date", R"({"version":"0.1.23","pub_date":"yesterday","url":"https://h/p","signature":"s"})",
       "invalid value for `pub_date`: invalid date"},
      {"no url", R"({"version":"0.1.23"})", "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"0.1.23","url":"https://h/p"})",
       "the `signature` field was not set on the updater response"},
      {"version of wrong type", R"({"version":123,"url":"https://h/p","signature":"s"})",
       "invalid type: integer `123`, expected a string"},
  };
  for (const auto& c : cases) {
    auto m = updater::read_release_manifest(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(m) << c.name << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error(), c.error) << c.name;
    }
  }
  auto dated = updater::read_release_manifest(Json::parse(
      R"({"version":"1.0.0","pub_date":"2025-01-02T03:04:05.5+01:00","url":"https://h/p","signature":"s"})"));
  ASSERT_TRUE(dated) << dated.error();
  // The date is checked but kept as written, with its fraction and offset, not converted to UTC.
  EXPECT_EQ(dated->pub_date, "2025-01-02T03:04:05.5+01:00");
}

// The platforms argument is pasted in as raw JSON, so the caller can pass a malformed or deeply
// nested object on purpose.
std::string manifest(const std::string& version, const std::string& platforms_json) {
  return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2025-03-01T10:00:00Z","platforms":)" +
         platforms_json + "}";
}
std::string entry(const std::string& url, const std::string& sig) {
  return R"({"url":")" + url + R"(","signature":")" + sig + R"("})";
}
// Each key has its own address and signature, so a test can tell from the result which entry was
// picked. The darwin entry must never be picked for this target.
const std::string BOTH_KEYS = R"({"linux-x86_64-app":)" + entry("https://h/app.tar.gz", "app-sig") +
                              R"(,"linux-x86_64":)" + entry("https://h/plain.tar.gz", "plain-sig") +
                              R"(,"darwin-x86_64":)" + entry("https://h/mac", "m") + "}";

// Each fixture has its own server, so replies and request counts start fresh with it.
struct QueryFixture : UpdaterFixture {
  FakeUpdateServer server;
  QueryFixture() : UpdaterFixture() {}
  // The config is registered with the host here, so a test that changes another config field does
  // so before calling this.
  void use(std::vector<std::string> endpoints) {
    config.endpoints = std::move(endpoints);
    register_config();
  }
  // The first address has an encoded placeholder that becomes "linux", giving the path in FIRST;
  // the second has none and is SECOND as it stands.
  void use_server() {
    use({server.url("/v1/desktop/%7B%7Btarget%7D%7D/latest.json"), server.url("/v1/desktop/latest.json")});
  }
};

const std::string FIRST = "/v1/desktop/linux/latest.json";
const std::string SECOND = "/v1/desktop/latest.json";

TEST(ReleaseQuery, SecondEndpointAfterA404) {
  QueryFixture f;
  f.use_server();
  // FIRST is given no reply, so the query has to go on to SECOND.
  f.server.set(SECOND, FakeReply::json(manifest("0.1.23", BOTH_KEYS)));
  auto out = updater::query_update_server(f.host);
  ASSERT_TRUE(out) << out.error();
  auto& u = std::get<AvailableUpdate>(*out);
  EXPECT_EQ(u.version, "0.1.23");
  EXPECT_EQ(u.current_version, "0.1.22");
  EXPECT_EQ(u.notes, "Fixes");
  EXPECT_EQ(u.pub_date, "2025-03-01T10:00:00Z");
  EXPECT_EQ(u.target, "linux");
  // Both linux keys are offered; the one with the bundle type wins.
  EXPECT_EQ(u.download_url, "https://h/app.tar.gz");
  EXPECT_EQ(u.signature, "app-sig");
  EXPECT_EQ(u.manifest, Json::parse(manifest("0.1.23", BOTH_KEYS)));
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, FIRST);
  EXPECT_EQ(seen[1].path, SECOND);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers["Accept"], "application/json");
  EXPECT_EQ(seen[0].headers["User-Agent"], "quorvel-updater/0.1.22");
}

TEST(ReleaseQuery, OutcomesOverTwoEndpoints) {
  struct Case {
    const char* name;
    std::optional<FakeReply> first;   // nullopt: nobody listens
    std::optional<FakeReply> second;  // nullopt: nobody listens
    std::string expect;  // "update <version> <url>", "none", or an error text ("{2}" = second address)
    int second_hits;
  };
  // The cases fix these rules. A 204, a body that cannot be decoded or a readable manifest ends
  // the query. A 500, a failed connection or a manifest with a missing field moves it on. If no
  // endpoint works, the last remembered error is returned: a failed connection replaces an earlier
  // error, but a 500 does not, so "missing field" survives it. Two 500s leave no remembered error
  // and give the general message. A missing platform is an error even when the offered version is
  // older.
  const std::string newer = manifest("0.1.23", BOTH_KEYS);
  const std::vector<Case> cases = {
      {"204 ends the query", FakeReply::no_content(), FakeReply::json(newer), "none", 0},
      {"both 500", FakeReply::json("", 500), FakeReply::json("", 500),
       "Could not fetch a valid release JSON from the remote", 1},
      {"first not JSON", FakeReply::json("<html>"), FakeReply::json(newer), "decode", 0},
      {"first nested without end",
       FakeReply::json(manifest("0.1.23", R"({"linux-x86_64-app":{"url":"https://h/a","signature":"s","x":)" +
                                              std::string(100'000, '[') + std::string(100'000, ']') + "}}")),
       FakeReply::json(newer), "decode", 0},
      {"first unreachable, second good", std::nullopt, FakeReply::json(newer),
       "update 0.1.23 https://h/app.tar.gz", 1},
      {"both unreachable", std::nullopt, std::nullopt, "send {2}", 0},
      {"first lacks version, second unreachable", FakeReply::json(R"({"url":"https://h/p","signature":"s"})"),
       std::nullopt, "send {2}", 0},
      {"first lacks version, second 500", FakeReply::json(R"({"url":"https://h/p","signature":"s"})"),
       FakeReply::json("", 500), "missing field `version`", 1},
      {"one leading v", FakeReply::json(manifest("v0.1.23", BOTH_KEYS)), std::nullopt,
       "update 0.1.23 https://h/app.tar.gz", 0},
      {"two leading v", FakeReply::json(manifest("vv0.1.23", BOTH_KEYS)), std::nullopt,
       "update 0.1.23 https://h/app.tar.gz", 0},
      {"build metadata counts as newer", FakeReply::json(manifest("0.1.22+2", BOTH_KEYS)), std::nullopt,
       "update 0.1.22+2 https://h/app.tar.gz", 0},
      {"same version", FakeReply::json(manifest("0.1.22", BOTH_KEYS)), std::nullopt, "none", 0},
      {"older version", FakeReply::json(manifest("0.1.21", BOTH_KEYS)), std::nullopt, "none", 0},
      {"older without our platform",
       FakeReply::json(manifest("0.1.21", R"({"darwin-x86_64":)" + entry("https://h/m", "m") + "}")),
       std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object",
       0},
      {"only the plain key",
       FakeReply::json(
           manifest("0.1.23", R"({"linux-x86_64":)" + entry("https://h/plain.tar.gz", "p") + "}")),
       std::nullopt, "update 0.1.23 https://h/plain.tar.gz", 0},
      {"no platforms",
       FakeReply::json(R"({"version":"0.1.23","url":"https://h/top.tar.gz","signature":"t"})"), std::nullopt,
       "update 0.1.23 https://h/top.tar.gz", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryFixture f;
    // Both addresses are taken from the live server first and replaced below where a case wants
    // nobody listening.
    std::string first_url = f.server.url(FIRST), second_url = f.server.url(SECOND);
    if (c.first)
      f.server.set(FIRST, *c.first);
    else
      first_url = testing::unreachable_url(FIRST);
    if (c.second)
      f.server.set(SECOND, *c.second);
    else
      second_url = testing::unreachable_url(SECOND);
    f.use({first_url, second_url});
    auto out = updater::query_update_server(f.host);
    if (c.expect == "none") {
      ASSERT_TRUE(out) << out.error();
      EXPECT_TRUE(std::holds_alternative<updater::NoNewerRelease>(*out));
    } else if (c.expect.starts_with("update ")) {
      ASSERT_TRUE(out) << out.error();
      auto& u = std::get<AvailableUpdate>(*out);
      EXPECT_EQ("update " + u.version + " " + u.download_url, c.expect);
    } else if (c.expect == "decode") {
      ASSERT_FALSE(out);
      // The error names the first address, which shows that the query stopped there although the
      // second endpoint had a good reply.
      EXPECT_EQ(out.error(), "error decoding response body for url (" + first_url + ")");
    } else if (c.expect == "send {2}") {
      ASSERT_FALSE(out);
      // The cause in the middle of the text is left open; the address at the end must be the
      // second one, the last tried.
      EXPECT_TRUE(out.error().starts_with("error sending request")) << out.error();
      EXPECT_TRUE(out.error().ends_with(" for url (" + second_url + ")")) << out.error();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.expect);
    }
    // An unreachable second address does not lead to this server, so in those cases the count is 0
    // whether or not it was tried.
    EXPECT_EQ(f.server.hits(SECOND), c.second_hits);
  }
}

TEST(ReleaseManifest, BodyNestingHasALimit) {
  auto nested = [](std::size_t levels) {
    // The outer object is itself one level, so the arrays supply levels - 1. For the limit of 256
    // that means 255 arrays inside the object.
    return R"({"version":"0.1.23","url":"https://h/p","signature":"s","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  auto deepest = updater::parse_release_body(nested(json_read::MAX_DEPTH));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_TRUE(updater::read_release_manifest(*deepest));
  auto deeper = updater::parse_release_body(nested(json_read::MAX_DEPTH + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "nesting deeper than 256 levels");
  // Text after the closing brace is refused, even though the object before it is complete.
  EXPECT_FALSE(updater::parse_release_body(R"({"version":"0.1.23"} x)"));
}

TEST(ReleaseQuery, NoEndpointsAndBadAddress) {
  QueryFixture f;
  f.use({});
  EXPECT_EQ(updater::query_update_server(f.host).error(), "Updater does not have any endpoints set.");
  QueryFixture g;
  // The placeholder is filled in, but the spaces still keep this from being an address. The
  // wording of the error is left open.
  g.use({"not an address {{target}}"});
  EXPECT_FALSE(updater::query_update_server(g.host));
}

TEST(ReleaseQuery, PlainHttpEndpointsAreRefusedBeforeAnyRequest) {
  // Plain http is accepted for the configured loopback origin. Neither an empty origin nor one on
  // port 9 covers the fake server's address, so both must lead to a refusal.
  for (std::string origin : {"", "http://127.0.0.1:9"}) {
    SCOPED_TRACE(origin);
    QueryFixture f;
    f.config.loopback_http_origin = origin;
    f.use({f.server.url(FIRST), f.server.url(SECOND)});
    f.server.set(FIRST, FakeReply::json(manifest("0.1.23", BOTH_KEYS)));
    auto out = updater::query_update_server(f.host);
    ASSERT_FALSE(out);
    // The first endpoint is named, and the good manifest waiting there is never requested.
    EXPECT_EQ(out.error(), "Update addresses must use https: " + f.server.url(FIRST));
    EXPECT_TRUE(f.server.requests().empty());
  }
}

TEST(ReleaseQuery, AManifestOverOneMebibyteIsRefusedUnread) {
  QueryFixture f;
  f.use({f.server.url(FIRST), f.server.url(SECOND)});
  std::string huge = manifest("0.1.23", BOTH_KEYS);
  // The padding goes in before the closing brace, so the body stays valid JSON and its size is the
  // one thing wrong with it. The padding alone fills the limit, and the rest of the manifest takes
  // it over.
  huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(updater::MAX_MANIFEST_BYTES, 'x') + "\"");
  f.server.set(FIRST, FakeReply::json(huge));
  f.server.set(SECOND, FakeReply::json(manifest("0.1.23", BOTH_KEYS)));
  auto out = updater::query_update_server(f.host);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "error decoding response body: the manifest is larger than 1 MiB for url (" +
                             f.server.url(FIRST) + ")");
  // Too large a body ends the query; the good manifest at the second endpoint is not asked for.
  EXPECT_EQ(f.server.hits(SECOND), 0);
  // Just under the limit is read as usual.
  std::string fits = manifest("0.1.23", BOTH_KEYS);
  // The text around the padding takes 9 bytes: 8 before it and the closing quote. Taking off 10
  // therefore leaves the body one byte under the limit.
  fits.insert(fits.size() - 1,
              ",\"pad\":\"" + std::string(updater::MAX_MANIFEST_BYTES - fits.size() - 10, 'x') + "\"");
  ASSERT_LE(fits.size(), updater::MAX_MANIFEST_BYTES);
  // This replaces the oversized reply at the same path, so the same fixture can be queried again.
  f.server.set(FIRST, FakeReply::json(fits));
  EXPECT_TRUE(updater::query_update_server(f.host));
}

TEST(ReleaseQuery, StalledServerFailsInsteadOfHanging) {
  QueryFixture f;
  // The second endpoint is unreachable, so the query cannot succeed by moving on after the stall.
  f.use({f.server.url(FIRST), testing::unreachable_url(SECOND)});
  FakeReply stall = FakeReply::json(manifest("0.1.23", BOTH_KEYS));
  stall.stall = true;
  f.server.set(FIRST, stall);
  auto out = updater::query_update_server(f.host);
  ASSERT_FALSE(out);
  // Both addresses end in latest.json, so this accepts an error that names either one.
  EXPECT_TRUE(out.error().ends_with("latest.json)")) << out.error();
}

}  // namespace
}  // namespace quorvel
