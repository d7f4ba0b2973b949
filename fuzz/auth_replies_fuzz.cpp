#include "account/auth.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The auth service's reply bodies: a grant's token pair and the error bodies
// a refused or failing request carries. Each reader gets every input, since
// a proxy or a changed service can answer any request with any body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace quorvel::auth;
  (void)read_refresh_response(body);
  if (auto error = read_gotrue_error_body(body)) (void)gotrue_auth_error_message(*error);
  return 0;
}
