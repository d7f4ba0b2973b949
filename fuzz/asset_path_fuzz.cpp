/*
 * Runs the input as a request path through the asset lookup and the percent decoder. The lookup
 * works on a four-entry table that is built on the first run and shared by later ones. Results are
 * dropped and nothing is compared, so a finding shows only as a crash or a sanitizer report.
 */
#include "manifest/assets.hpp"

#include <brotli/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string compress(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the buffer's capacity and comes out as the number of bytes written, so the resize
  // below cuts off the unused tail of the worst-case buffer.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A page build in miniature, with one body that does not decompress.
const std::vector<quorvel::host::AssetFile>& table() {
  static const std::array<std::string, 4> bodies{compress("<!doctype html><title>q</title>"),
                                                 compress("console.log(1)"), compress("<svg></svg>"),
                                                 std::string("not brotli")};
  static const std::vector<quorvel::host::AssetFile> files{{"/index.html", bodies[0]},
                                                           {"/assets/index-abc.js", bodies[1]},
                                                           {"/icons/mic.svg", bodies[2]},
                                                           {"/broken.html", bodies[3]}};
  return files;
}

}  // namespace

// The request path comes from the page: any bytes at all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  (void)quorvel::manifest::lookup_asset(table(), path);
  (void)quorvel::manifest::percent_decode(path);
  return 0;
}
