#include "updater/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A key pair made for these seeds with the minisign tool; corpus/minisign
// holds signatures of MESSAGE made with its secret half.
constexpr std::string_view PUBLIC_KEY_FILE =
    "untrusted comment: minisign public key 5489FAE2AF9C641A\n"
    "RWQaZJyv4vqJVOI64lfM0a1L4Aa41OntabD5xuXlVCvazTGKNjJumtZp\n";
constexpr std::string_view MESSAGE = "quorvel update package\n";

}  // namespace

// The update's signature file as the update server sends it, and the strict
// base64 reader under it. The input is the signature file before its base64
// wrapping; it is also read as base64 itself and as a public-key file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace minisign = quorvel::updater::minisign;
  static const std::string key = minisign::base64_encode(PUBLIC_KEY_FILE);
  const std::string wrapped = minisign::base64_encode(input);
  auto decoded = minisign::base64_decode(wrapped);
  if (!decoded || *decoded != input) std::abort();
  (void)minisign::base64_decode(input);
  (void)minisign::verify(MESSAGE, wrapped, key);
  (void)minisign::verify(MESSAGE, input, key);
  (void)minisign::verify(MESSAGE, minisign::base64_encode(MESSAGE), wrapped);
  return 0;
}
