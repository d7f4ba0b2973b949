// Build-time generator: compresses files with Brotli (quality 11, 22-bit
// window) into a C++ table of {path, bytes} compiled into the executable.
//
//   embed_assets OUT.cpp FUNCTION ROOT [FILE...]
//
// Without FILE arguments every regular file under ROOT is taken. Keys are
// the paths relative to ROOT with a leading "/".

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int QUALITY = 11;
constexpr int WINDOW_BITS = 22;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(QUALITY, WINDOW_BITS, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Every byte as \xHH: the next character is always a backslash or a quote,
// so no escape runs into the following text.
void write_bytes(std::ostream& out, const std::string& bytes) {
  static const char* HEX = "0123456789abcdef";
  constexpr std::size_t PER_LINE = 32;
  out << "    \"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % PER_LINE == 0) out << "\"\n    \"";
    auto b = static_cast<unsigned char>(bytes[i]);
    out << "\\x" << HEX[b >> 4] << HEX[b & 15];
  }
  out << "\"";
}

std::string key_for(const fs::path& root, const fs::path& file) {
  return "/" + fs::relative(file, root).generic_string();
}

std::string escape_key(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: embed_assets OUT.cpp FUNCTION ROOT [FILE...]\n";
    return 2;
  }
  try {
    fs::path out_path = argv[1];
    std::string function = argv[2];
    fs::path root = argv[3];
    std::vector<fs::path> files;
    if (argc > 4) {
      for (int i = 4; i < argc; ++i) files.push_back(root / argv[i]);
    } else {
      if (!fs::is_directory(root)) throw std::runtime_error(root.string() + " is not a folder");
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end(),
              [&](const fs::path& a, const fs::path& b) { return key_for(root, a) < key_for(root, b); });

    std::ostringstream out;
    out << "// Generated at build time by embed_assets. Do not edit.\n"
        << "#include \"manifest/assets.hpp\"\n\n"
        << "namespace quorvel::manifest {\nnamespace {\n\n";
    std::vector<std::pair<std::string, std::size_t>> entries;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string compressed = compress(read_file(files[i]));
      out << "// " << key_for(root, files[i]) << "\nconstexpr char FILE_" << i << "[] =\n";
      write_bytes(out, compressed);
      out << ";\n\n";
      entries.emplace_back(key_for(root, files[i]), compressed.size());
    }
    out << "constexpr host::AssetFile TABLE[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << "    {\"" << escape_key(entries[i].first) << "\", {FILE_" << i << ", " << entries[i].second
          << "}},\n";
    }
    if (entries.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const host::AssetFile> " << function << "() { return std::span(TABLE, "
        << entries.size() << "); }\n\n}  // namespace quorvel::manifest\n";

    // Written aside and renamed, so an interrupted build never leaves half a table.
    fs::path tmp = out_path;
    tmp += ".tmp";
    {
      std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
      file << out.str();
      if (!file) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
