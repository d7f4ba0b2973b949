#pragma once

// Signatures in the minisign format: Ed25519 over the message itself (the
// legacy form) or over its BLAKE2b-512 digest (the prehashed form), plus a
// global signature over the trusted comment.

#include "support/result.hpp"

#include <string>
#include <string_view>

namespace quorvel::updater::minisign {

// Strict base64 (standard alphabet, padded); nullopt-like failure on anything else.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// `signature` and `public_key` are base64 of a minisign signature file and
// of a minisign public-key file, as the update server and the build carry them.
Status verify(std::string_view data, std::string_view signature, std::string_view public_key);

}  // namespace quorvel::updater::minisign
