/*
 * Checks how a request path becomes an asset key, a body and a content type. Most lookups run
 * against a Table, which holds brotli-compressed bodies and hands out views of them, so the code
 * under test has to decode the path, find an entry and decompress it before a test sees the
 * result. A path or body that can't be served ends at /index.html, or at an empty result when that
 * page is unusable too. The last tests call the decompressor, the percent decoder and the type
 * detection directly.
 */
#include "manifest/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

namespace quorvel::manifest {
namespace {

std::string brotli(std::string_view data, int quality = 11) {
  // The size goes in as the buffer's capacity and comes back as the number of bytes written, so
  // the string must be cut to it afterwards. Without the resize the stream would carry trailing
  // zeros, and brotli_decompress refuses extra bytes after a stream.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The explicit length of 16 is needed because the literal holds zero bytes: 8 for the signature, 4
// for the chunk length and 4 for IHDR. Built from the bare pointer, the string would stop after
// the signature.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A small page build, compressed the way the build compresses it.
class Table {
 public:
  // Passing false leaves the table empty, for tests that need an entry page of their own or a
  // broken one.
  explicit Table(bool page = true) {
    if (!page) return;
    add("/index.html", "<!doctype html><html><body><div id=\"root\"></div></body></html>");
    add("/assets/index-abc.js", "export const x = 1;");
    add("/assets/index-abc.css", ":root{--bg-1:#1c1a1a}");
    add("/assets/mark-123.png", PNG_BYTES);
    add("/vite.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    add("/docs.html", "<!doctype html><p>docs</p>");
    add("/guide/index.html", "<!doctype html><p>guide</p>");
    add("/a b.txt", "spaced");
    add("/caf\xC3\xA9.txt", "accented");
  }
  void add(std::string path, std::string_view content) { add_raw(std::move(path), brotli(content)); }
  // Stores the bytes as given, so a test can plant a body that is not valid brotli. Both strings
  // must be in their deques before the views are taken, since the views refer to the stored copies
  // and not to the arguments.
  void add_raw(std::string path, std::string bytes) {
    paths_.push_back(std::move(path));
    bodies_.push_back(std::move(bytes));
    files_.push_back({paths_.back(), bodies_.back()});
  }
  // The span points into the vector, so a later add can leave it dangling. Call files() again
  // after adding.
  std::span<const host::AssetFile> files() const { return files_; }

 private:
  std::deque<std::string> paths_, bodies_;  // stable addresses for the views
  std::vector<host::AssetFile> files_;
};

struct Case {
  const char* request;
  const char* key;  // the entry that answers
};

TEST(AssetLookup, FindsEntriesAndFallsBackToTheEntryPage) {
  Table table;
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/assets/index-abc.js/", "/assets/index-abc.js"},  // one trailing slash goes
      {"/assets/missing-xyz.js", "/index.html"},          // any unknown path, whatever its type
      {"/ASSETS/index-abc.js", "/index.html"},            // keys are case-sensitive
      {"/Index.html", "/index.html"},
      {"/docs", "/docs.html"},          // path + ".html"
      {"/guide", "/guide/index.html"},  // path + "/index.html"
      {"/guide/", "/guide/index.html"},
      {"/a%20b.txt", "/a b.txt"},  // percent-decoded
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
      {"/caf%c3%a9.txt", "/caf\xC3\xA9.txt"},
      {"/%61ssets/index-abc.js", "/assets/index-abc.js"},
      {"/caf%E9.txt", "/index.html"},  // not UTF-8: replaced, so not found
  };
  for (const auto& c : cases) {
    auto found = lookup_asset(table.files(), c.request);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(found) << c.request;
    EXPECT_EQ(found->key, c.key) << c.request;
  }
}

TEST(AssetLookup, ServesTheDecompressedBodyWithItsType) {
  Table table;
  auto js = lookup_asset(table.files(), "/assets/index-abc.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "export const x = 1;");
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_EQ(lookup_asset(table.files(), "/")->content_type, "text/html");
  EXPECT_EQ(lookup_asset(table.files(), "/assets/index-abc.css")->content_type, "text/css");
  EXPECT_EQ(lookup_asset(table.files(), "/vite.svg")->content_type, "image/svg+xml");
  auto png = lookup_asset(table.files(), "/assets/mark-123.png");
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_EQ(png->body, PNG_BYTES);
}

TEST(AssetLookup, ABodyThatFailsToDecompressCountsAsMissing) {
  Table table;
  table.add_raw("/assets/broken.js", "this is not a brotli stream");
  // 5000 equal characters shrink to a very short stream. Half of it begins as valid brotli but
  // ends early, which tests a different failure from the plain text above.
  std::string truncated = brotli(std::string(5000, 'x') + "tail");
  truncated.resize(truncated.size() / 2);
  table.add_raw("/assets/truncated.js", truncated);
  EXPECT_EQ(lookup_asset(table.files(), "/assets/broken.js")->key, "/index.html");
  EXPECT_EQ(lookup_asset(table.files(), "/assets/truncated.js")->key, "/index.html");

  // With the entry page itself broken, the fallback has nothing to give and the lookup returns
  // empty, as it does for an empty table.
  Table broken_entry(false);
  broken_entry.add_raw("/index.html", "garbage");
  EXPECT_FALSE(lookup_asset(broken_entry.files(), "/nothing"));
  EXPECT_FALSE(lookup_asset({}, "/"));
}

TEST(AssetLookup, DecompressesLargeBodiesInOnePass) {
  std::string big;
  for (int i = 0; big.size() < 600'000; ++i) big += "line " + std::to_string(i) + " of the main script\n";
  std::string compressed = brotli(big, 5);
  auto body = brotli_decompress(compressed);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, big);
  // A complete stream followed by more bytes is an error, not a success with the rest ignored.
  EXPECT_FALSE(brotli_decompress(compressed + "extra"));
}

TEST(PercentDecode, KeepsMalformedSequencesAndReplacesBadUtf8) {
  EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Neither sequence is a full escape: zz is not hexadecimal and %4 lacks its second digit, so
  // both stay as written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  // C3 opens a two-byte character, but the parenthesis can't continue it. Just the C3 becomes
  // U+FFFD, and the parenthesis survives.
  EXPECT_EQ(percent_decode("\xC3("), "\xEF\xBF\xBD(");
}

TEST(ContentType, ContentsBeforeExtensionExceptForSvg) {
  EXPECT_EQ(content_type_for("/x.bin", PNG_BYTES), "image/png");
  EXPECT_EQ(content_type_for("/page", "<!DOCTYPE html><html>"), "text/html");
  // The same kind of contents gave text/html for /page above; here the .svg extension wins.
  EXPECT_EQ(content_type_for("/x.svg", "<!doctype html>"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/x.mjs", "export {}"), "text/javascript");
  EXPECT_EQ(content_type_for("/x.unknown", "data"), "application/octet-stream");
}

}  // namespace
}  // namespace quorvel::manifest
