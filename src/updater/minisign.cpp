/*
 * Checks a block of data against a minisign signature, both the signature and the public key
 * arriving as base64 text of a whole file. verify drives the path: each text is decoded, split
 * into lines and checked for length and algorithm tag, the key ids are compared, and only then
 * does OpenSSL check any Ed25519 signature. Data passes only when the signature over it and the
 * global signature over the trusted comment both hold. The base64 pair is open to other callers
 * too, and no state is kept between calls.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::updater::minisign {
namespace {

// A character's position is its 6-bit value, so both directions share this one table: 'A' is 0 and
// '/' is 63.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t KEY_ID_LEN = 8;
constexpr std::size_t PUBLIC_KEY_LEN = 32;
constexpr std::size_t SIGNATURE_LEN = 64;
// The trailing space belongs to the prefix. The text after it is what the global signature covers,
// so a prefix one character shorter would make every good signature fail.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

constexpr std::string_view INVALID_KEY = "Invalid public key";
constexpr std::string_view INVALID_SIGNATURE = "Invalid signature";
constexpr std::string_view VERIFICATION_FAILED = "The signature verification failed";
constexpr std::string_view OTHER_KEY = "The signature was created with a different key than the one provided";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The returned views point into text, so the decoded string must outlive them. "a\nb\n" gives two
// lines, not three, and empty text gives none; a '\r' before the line break is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for an error,
// hence the comparison with 1. A key of the wrong length yields no pkey and so counts as a failed
// check.
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; it also takes the message in one
  // call, not in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Gives the raw 64 digest bytes, not hex text, since these bytes are the message that a prehashed
// signature covers.
std::optional<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

Result<PublicKey> read_public_key(std::string_view encoded) {
  auto file = base64_decode(encoded);
  if (!file) return fail(std::string(INVALID_KEY));
  // The key file's second line holds the key; a bare key line works too.
  std::string raw;
  auto lines = lines_of(*file);
  // Without the comment line the first decoding has already produced the raw key bytes, so they
  // are not decoded a second time.
  if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) {
    auto decoded = base64_decode(lines[1]);
    if (!decoded) return fail(std::string(INVALID_KEY));
    raw = std::move(*decoded);
  } else {
    raw = std::move(*file);
  }
  // Tag, key id and key add up to 2 + 8 + 32 = 42 bytes. The fixed length is what lets the two
  // substr calls below split without further checks.
  if (raw.size() != 2 + KEY_ID_LEN + PUBLIC_KEY_LEN || !raw.starts_with("Ed"))
    return fail(std::string(INVALID_KEY));
  return PublicKey{raw.substr(2, KEY_ID_LEN), raw.substr(2 + KEY_ID_LEN)};
}

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

Result<Signature> read_signature(std::string_view encoded) {
  auto file = base64_decode(encoded);
  if (!file) return fail(std::string(INVALID_SIGNATURE));
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(TRUSTED_PREFIX))
    return fail(std::string(INVALID_SIGNATURE));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line holds 2 + 8 + 64 = 74 bytes; the global signature is a bare 64 bytes with
  // no tag or key id.
  if (!sig || !global || sig->size() != 2 + KEY_ID_LEN + SIGNATURE_LEN || global->size() != SIGNATURE_LEN)
    return fail(std::string(INVALID_SIGNATURE));
  Signature s;
  // The case of the second letter picks the form: "ED" signs the BLAKE2b-512 digest, "Ed" the
  // message itself.
  if (sig->starts_with("ED"))
    s.prehashed = true;
  else if (!sig->starts_with("Ed"))
    return fail("Unsupported signature algorithm");
  s.key_id = sig->substr(2, KEY_ID_LEN);
  s.signature = sig->substr(2 + KEY_ID_LEN);
  s.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  s.global_signature = std::move(*global);
  return s;
}

}  // namespace

// Four characters become up to three bytes: "TWE=" has the values 19, 22, 4 and a padding zero,
// which give 0x4D 0x61, "Ma". Line breaks are dropped at the end only; one in the middle is an
// invalid character.
Result<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      std::uint32_t value = 0;
      if (c == '=') {
        // Padding only at the very end, and at most two.
        if (i + 4 != text.size() || j < 2) return fail("invalid base64 padding");
        ++padding;
      } else {
        // Catches a letter after padding within the last group, as in "TW=E".
        if (padding) return fail("invalid base64 padding");
        auto at = ALPHABET.find(c);
        if (at == std::string_view::npos) return fail("invalid base64 character");
        value = static_cast<std::uint32_t>(at);
      }
      group = (group << 6) | value;
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte comes first, because a negative char would otherwise spread
    // ones over the upper bits of the group.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? ALPHABET[group & 63] : '=';
  }
  return out;
}

Status verify(std::string_view data, std::string_view signature, std::string_view public_key) {
  auto key = read_public_key(public_key);
  if (!key) return fail(key.error());
  auto sig = read_signature(signature);
  if (!sig) return fail(sig.error());
  // The id comparison only gives a mismatched key its own message; proof of the signer comes from
  // the Ed25519 checks below.
  if (sig->key_id != key->key_id) return fail(std::string(OTHER_KEY));

  std::string message;
  if (sig->prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail(std::string(VERIFICATION_FAILED));
    message = std::move(*digest);
  } else {
    message = std::string(data);
  }
  if (!ed25519_verify(key->key, sig->signature, message)) return fail(std::string(VERIFICATION_FAILED));
  // The trusted comment is signed together with the signature itself, so
  // nobody can change it without the key.
  if (!ed25519_verify(key->key, sig->global_signature, sig->signature + sig->trusted_comment))
    return fail(std::string(VERIFICATION_FAILED));
  return ok();
}

}  // namespace quorvel::updater::minisign
