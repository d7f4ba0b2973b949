#include "account/auth.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// An access token as the auth service hands it out: its payload is decoded
// for the expiry and the account id, never checked against a signature.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  using namespace quorvel::auth;
  (void)jwt_payload_json(token);
  (void)access_token_expired(token);
  (void)decode_user_id(token);
  return 0;
}
