#include "account/api_records.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Every reply body of the backend and the batch provider: each reader gets
// every input, since a reply can arrive on the wrong request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace quorvel::zenuk_api;
  (void)read_stt_token_response(body);
  (void)read_dictate_response(body);
  (void)read_polish_response(body);
  (void)read_mode_catalog_response(body);
  (void)read_error_body(body);
  (void)read_scribe_body(body);
  return 0;
}
