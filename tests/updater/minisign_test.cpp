#include "updater/minisign.hpp"
#include "update_fixtures.hpp"

#include <gtest/gtest.h>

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

TEST(Minisign, Refusals) {
  MinisignKey key, other;
  const std::string data = "the real package";
  struct Case {
    const char* name;
    std::string data, signature, public_key, error;
  };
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
  file.replace(at, 20, "timestamp:1800000000");
  EXPECT_EQ(minisign::verify(data, minisign::base64_encode(file), key.public_key_file_base64()).error(),
            "The signature verification failed");
}

TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(*minisign::base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(minisign::base64_encode("hello"), "aGVsbG8=");
  for (const char* bad : {"aGVsbG8", "aGV=bG8=", "aGVsbG8*", "a==="})
    EXPECT_FALSE(minisign::base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace quorvel
