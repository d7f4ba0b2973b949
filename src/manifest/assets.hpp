#pragma once

// The page build, embedded file by file as Brotli streams, and the lookup
// the host runs for every request of a window's page.

#include "host/host.hpp"
#include "support/result.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::manifest {

struct ServedAsset {
  std::string key;  // the table key that answered, "/index.html"
  std::string body;
  std::string content_type;
};

// Finds the file for a request path: a trailing "/" goes, the rest is
// percent-decoded, then the path itself, path + ".html", path +
// "/index.html" and finally the entry page are tried. A body that does not
// decompress counts as missing.
Result<ServedAsset> lookup_asset(std::span<const host::AssetFile> table, std::string_view request_path);

// Decodes %XX sequences; a malformed sequence stays as written and bytes
// that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// From the contents where they identify the file, else from the extension;
// ".svg" always by its extension.
std::string content_type_for(std::string_view path, std::string_view body);

Result<std::string> brotli_decompress(std::string_view compressed);

// Defined by the tables generated at build time: the page build, and the
// application's icons ("/32x32.png", "/tray.png", ...).
std::span<const host::AssetFile> embedded_assets();
std::span<const host::AssetFile> embedded_icons();

}  // namespace quorvel::manifest
