/*
 * Answers page requests from a table of Brotli-compressed files. lookup_asset decodes the request
 * path, builds up to four table keys from it, and serves the first one that is found and
 * decompresses. The content type is then chosen from the decompressed bytes or the key's
 * extension. No state is kept between calls, so each request decompresses its file again.
 */
#include "manifest/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>

namespace quorvel::manifest {
namespace {

// Serves twice: as the most input offered to the decoder per round and as the size of the output
// buffer.
constexpr std::size_t BUFFER_BYTES = 4096;

// Returns -1 for anything but a hex digit, which tells percent_decode to leave the sequence as
// written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
  // numbers.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // The same for four bytes: below 0x90 is overlong after 0xF0, and above 0x8F after 0xF4 lies
    // past U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, or a sequence cut off by the end would be
  // read out of bounds.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t len = utf8_sequence(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped per failure, so decoding can resume at the very next one. A
      // cut-off E2 82 at the end therefore gives two replacement characters.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  // Cut down to the last segment first, so that a dot in a folder name does not count:
  // "/v1.2/readme" has no extension.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::string type_from_contents(std::string_view body) {
  using namespace std::string_view_literals;
  if (body.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (body.starts_with("GIF87a"sv) || body.starts_with("GIF89a"sv)) return "image/gif";
  if (body.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF chunk size, so the format name is compared at offset 8.
  if (body.size() >= 12 && body.starts_with("RIFF"sv) && body.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (body.starts_with("wOF2"sv)) return "font/woff2";
  if (body.starts_with("wOFF"sv)) return "font/woff";
  if (body.starts_with("%PDF-"sv)) return "application/pdf";
  // The sv suffix matters here: as a plain C string this prefix would end at its zero byte, be
  // empty and match every body.
  if (body.starts_with("\0asm"sv)) return "application/wasm";
  std::string_view text = body;
  // A byte order mark and leading white space are skipped for the HTML test only; the signatures
  // above must start at byte 0.
  if (text.starts_with("\xEF\xBB\xBF"sv)) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  if (starts_with_ci(text, "<!doctype html") || starts_with_ci(text, "<html")) return "text/html";
  // Empty means not recognised, and content_type_for goes on to the extension.
  return {};
}

std::string type_from_extension(std::string_view path) {
  std::string ext(extension_of(path));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> TYPES{{
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"cjs", "text/javascript"},   {"css", "text/css"},
      {"json", "application/json"}, {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},
  }};
  for (const auto& [e, type] : TYPES) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// Exact, case-sensitive match. The pointer refers into the caller's table, so it lasts only as
// long as the table's storage.
const host::AssetFile* find(std::span<const host::AssetFile> table, std::string_view key) {
  for (const auto& file : table) {
    if (file.path == key) return &file;
  }
  return nullptr;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist within the text, so "%4" at the end is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the character "/".
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the third character.
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // UTF-8 is checked only once all bytes are decoded, because one character can span several
  // sequences: "%C3%A9" is a single letter.
  return utf8_lossy(bytes);
}

std::string content_type_for(std::string_view path, std::string_view body) {
  if (extension_of(path) == "svg") return "image/svg+xml";
  if (auto sniffed = type_from_contents(body); !sniffed.empty()) return sniffed;
  return type_from_extension(path);
}

Result<std::string> brotli_decompress(std::string_view compressed) {
  // The unique_ptr destroys the decoder on every return path below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli: out of memory");
  std::string out;
  std::array<std::uint8_t, BUFFER_BYTES> buffer;
  std::size_t consumed = 0;
  // Each round offers the next chunk of input and ends in success, an error or another round.
  // Empty input leaves the decoder asking for more and is reported as truncated.
  for (;;) {
    std::size_t chunk = std::min(BUFFER_BYTES, compressed.size() - consumed);
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data()) + consumed;
    std::size_t avail_in = chunk;
    BrotliDecoderResult result;
    // One chunk can expand to far more than the buffer, so the same input is continued until the
    // decoder stops asking for output space. The output is appended before the result is examined,
    // which keeps the final bytes that arrive together with success.
    do {
      std::uint8_t* next_out = buffer.data();
      std::size_t avail_out = buffer.size();
      result =
          BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // avail_in now holds what the decoder left unread; those bytes are offered again or count as
    // trailing.
    consumed += chunk - avail_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (consumed != compressed.size()) return fail("brotli: trailing bytes after the stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      return fail(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
    // Needs more input.
    if (consumed >= compressed.size()) return fail("brotli: truncated stream");
  }
}

Result<ServedAsset> lookup_asset(std::span<const host::AssetFile> table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Removed before decoding, so an encoded slash at the end stays part of the path. A request for
  // "/" becomes empty here and ends up as the entry page.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "/settings" tries "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html". Because the entry page is always last, an unknown path gets that page rather
  // than an error.
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              "/index.html"};
  for (const auto& key : candidates) {
    const host::AssetFile* file = find(table, key);
    if (!file) continue;
    auto body = brotli_decompress(file->brotli_bytes);
    if (!body) continue;
    // Uses the key that matched, not the request, so "/settings" answered by "/settings.html" is
    // typed as HTML. It must run before the body is moved out in the next statement.
    std::string type = content_type_for(key, *body);
    return ServedAsset{key, std::move(*body), std::move(type)};
  }
  // Reached only when the entry page itself is absent or does not decompress.
  return fail("asset not found: " + std::string(request_path));
}

}  // namespace quorvel::manifest
