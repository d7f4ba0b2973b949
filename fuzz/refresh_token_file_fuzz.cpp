#include "account/auth.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The saved session's file, whatever another program or a cut-short write
// left in it. A token taken from it must be what the file says, in the
// limits a token has.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  auto token = quorvel::auth::refresh_token_from_file_text(contents);
  if (token && (token->empty() || token->size() > quorvel::auth::TOKEN_LENGTH_LIMIT ||
                contents.find(*token) == std::string_view::npos))
    std::abort();
  return 0;
}
