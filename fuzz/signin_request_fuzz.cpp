#include "account/auth.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// What the browser (or anything else on this machine) sends to the loopback
// sign-in listener: the request it reads, up to its one read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view request(reinterpret_cast<const char*>(data), size);
  (void)quorvel::auth::handoff_code_from_http_request(request);
  return 0;
}
