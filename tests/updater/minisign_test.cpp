/*
 * Checks signature verification from both sides: with a key object from the test fixtures, which
 * makes good and bad signatures quickly, and with keys and signatures made by the real minisign
 * command line tool. In both cases the data goes to verify() as raw bytes, while the signature
 * file and the public key file go in as base64 of their whole text. Refusals are compared by their
 * exact error text, so a change of wording in the verifier breaks these tests.
 */
#include "updater/minisign.hpp"
#include "update_fixtures.hpp"

#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvel {
namespace {

namespace minisign = updater::minisign;
using testing::MinisignKey;

TEST(Minisign, BothFormsVerify) {
  MinisignKey key;
  const std::string data = "package bytes \x01\x02";
  for (bool prehashed : {true, false})
    EXPECT_TRUE(minisign::verify(data, key.sign(data, prehashed), key.public_key_file_base64())) << prehashed;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys and signatures made by the minisign tool itself, in both its forms.
TEST(Minisign, TheToolsOwnSignaturesVerify) {
  // A failed CMake program search leaves a value ending in NOTFOUND, so that is refused here
  // together with an empty path.
  const std::string tool = QUORVEL_MINISIGN_TOOL;
  ASSERT_FALSE(tool.empty() || tool.ends_with("NOTFOUND"))
      << "the minisign tool is missing (scripts/setup installs it)";
  testing::TempDir dir;
  auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
  // The length is given because the zero byte would otherwise end the literal: 8 characters, 2 raw
  // bytes and 6 characters make 16.
  std::ofstream(dir.path() / "package.tar.gz", std::ios::binary) << std::string("package \x00\xff bytes", 16);
  // -W makes a key without a password, so the tool does not stop to ask for one.
  ASSERT_EQ(
      std::system((tool + " -G -W -p " + at("key.pub") + " -s " + at("key.sec") + " >/dev/null").c_str()), 0);
  ASSERT_EQ(
      std::system((tool + " -G -W -p " + at("other.pub") + " -s " + at("other.sec") + " >/dev/null").c_str()),
      0);
  const std::string data = file_text(dir.path() / "package.tar.gz");
  const std::string key = minisign::base64_encode(file_text(dir.path() / "key.pub"));
  const std::string other = minisign::base64_encode(file_text(dir.path() / "other.pub"));
  // Without a flag the tool signs a hash of the file; -l signs the file's bytes directly.
  for (const char* form : {"", "-l"}) {
    SCOPED_TRACE(*form ? "legacy" : "prehashed");
    ASSERT_EQ(std::system((tool + " -S " + form + " -s " + at("key.sec") + " -m " + at("package.tar.gz") +
                           " -x " + at("package.minisig") + " -t 'version:0.1.23' >/dev/null")
                              .c_str()),
              0);
    const std::string signature = minisign::base64_encode(file_text(dir.path() / "package.minisig"));
    EXPECT_TRUE(minisign::verify(data, signature, key));
    EXPECT_EQ(minisign::verify(data + "!", signature, key).error(), "The signature verification failed");
    EXPECT_EQ(minisign::verify(data, signature, other).error(),
              "The signature was created with a different key than the one provided");
  }
}

TEST(Minisign, Refusals) {
  MinisignKey key, other;
  const std::string data = "the real package";
  struct Case {
    const char* name;
    std::string data, signature, public_key, error;
  };
  // One good signature serves several cases, so each refusal comes from the single input that its
  // case spoils.
  std::string sig = key.sign(data);
  const std::vector<Case> cases = {
      {"tampered data", data + "!", sig, key.public_key_file_base64(), "The signature verification failed"},
      {"tampered legacy data", "x" + data, key.sign(data, false), key.public_key_file_base64(),
       "The signature verification failed"},
      {"another key", data, other.sign(data), key.public_key_file_base64(),
       "The signature was created with a different key than the one provided"},
      {"not base64", data, "!!!!", key.public_key_file_base64(), "Invalid signature"},
      {"no key configured", data, sig, "", "Invalid public key"},
  };
  for (const auto& c : cases) {
    auto verified = minisign::verify(c.data, c.signature, c.public_key);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

TEST(Minisign, TrustedCommentCannotBeChanged) {
  MinisignKey key;
  const std::string data = "data";
  auto file = *minisign::base64_decode(key.sign(data));
  auto at = file.find("timestamp:1700000000");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 20 characters long, so the file keeps its layout. The data and its own
  // signature stay valid, which leaves the signature over the trusted comment as the one that must
  // fail.
  file.replace(at, 20, "timestamp:1800000000");
  EXPECT_EQ(minisign::verify(data, minisign::base64_encode(file), key.public_key_file_base64()).error(),
            "The signature verification failed");
}

TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(*minisign::base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(minisign::base64_encode("hello"), "aGVsbG8=");
  // In order: padding left out, padding in the middle, a character outside the alphabet, and a
  // lone character, whose 6 bits cannot fill a byte.
  for (const char* bad : {"aGVsbG8", "aGV=bG8=", "aGVsbG8*", "a==="})
    EXPECT_FALSE(minisign::base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace quorvel
