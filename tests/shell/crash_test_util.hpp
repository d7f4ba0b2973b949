#pragma once

// What the crash tests check of a sent event: every frame lies in a listed
// image whose build ID and debug ID match the file's own (as readelf and nm
// read it), so the service can symbolicate it offline.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing {

inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The build ID of a file as readelf reports it, lower-case hex.
inline std::string build_id_of(const std::filesystem::path& file) {
  std::string out = command_output("readelf -n '" + file.string() + "' 2>&1");
  auto at = out.find("Build ID: ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "readelf found no build ID in " << file << " (install binutils):\n" << out;
    return "";
  }
  return out.substr(at + 10, out.find('\n', at) - at - 10);
}

inline std::uint64_t address_of(const nlohmann::json& hex) {
  return std::stoull(hex.get<std::string>(), nullptr, 16);
}

// The function whose code holds `pc`, demangled, from the image's symbol
// table (nm); a position-independent image is loaded at `image_addr`.
inline std::string function_at(const std::filesystem::path& file, std::uint64_t image_addr,
                               std::uint64_t pc) {
  static std::map<std::string, std::string> TABLES;
  auto& table = TABLES[file.string()];
  if (table.empty()) table = command_output("nm -C -S --defined-only '" + file.string() + "' 2>/dev/null");
  std::string header = command_output("readelf -h '" + file.string() + "' 2>/dev/null");
  bool fixed = header.find("EXEC (Executable file)") != std::string::npos;
  std::uint64_t vaddr = fixed ? pc : pc - image_addr;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, size, type;
    if (!(fields >> addr >> size >> type)) continue;
    if (type != "T" && type != "t" && type != "W" && type != "w") continue;
    std::uint64_t start = std::stoull(addr, nullptr, 16), length = std::stoull(size, nullptr, 16);
    if (vaddr < start || vaddr - start >= length) continue;
    std::string name;
    std::getline(fields, name);
    return name.substr(name.find_first_not_of(' '));
  }
  return "";
}

// The image of the event's debug_meta that holds the address, or null.
inline const nlohmann::json* image_holding(const nlohmann::json& debug_meta, std::uint64_t pc) {
  for (const auto& image : debug_meta["images"]) {
    std::uint64_t base = address_of(image["image_addr"]);
    if (pc >= base && pc - base < image["image_size"].get<std::uint64_t>()) return &image;
  }
  return nullptr;
}

// The symbol of the innermost frame (the last in the service's order),
// looked up in the image the event names for it.
inline std::string innermost_function(const nlohmann::json& stacktrace, const nlohmann::json& debug_meta) {
  if (!stacktrace["frames"].is_array() || stacktrace["frames"].empty()) return "";
  std::uint64_t pc = address_of(stacktrace["frames"].back()["instruction_addr"]);
  const nlohmann::json* image = image_holding(debug_meta, pc);
  if (!image) return "";
  // A return address lies just after the call it returns from.
  return function_at((*image)["code_file"].get<std::string>(), address_of((*image)["image_addr"]), pc - 1);
}

// Every frame lies in a listed image; each listed file's code ID is its
// build ID and its debug ID the first 16 bytes of that as a little-endian
// GUID. `must_list` names files that have to be among the images.
inline void expect_symbolicatable(const nlohmann::json& stacktrace, const nlohmann::json& debug_meta,
                                  const std::vector<std::filesystem::path>& must_list = {}) {
  ASSERT_TRUE(stacktrace["frames"].is_array());
  ASSERT_FALSE(stacktrace["frames"].empty());
  ASSERT_TRUE(debug_meta["images"].is_array());
  for (const auto& frame : stacktrace["frames"]) {
    ASSERT_TRUE(frame["instruction_addr"].get<std::string>().starts_with("0x")) << frame;
    EXPECT_NE(image_holding(debug_meta, address_of(frame["instruction_addr"])), nullptr)
        << "no image holds " << frame;
  }
  std::vector<std::filesystem::path> wanted = must_list;
  wanted.push_back(std::filesystem::read_symlink("/proc/self/exe"));
  for (const auto& file : wanted) {
    bool listed = false;
    for (const auto& image : debug_meta["images"]) listed = listed || image["code_file"] == file.string();
    EXPECT_TRUE(listed) << file << " is not among the images";
  }
  for (const auto& image : debug_meta["images"]) {
    EXPECT_EQ(image["type"], "elf");
    std::string code_file = image["code_file"];
    std::string code_id = image["code_id"];
    std::string debug_id = image["debug_id"];
    EXPECT_EQ(debug_id.size(), 36u) << image;
    if (!code_file.starts_with("/")) continue;
    EXPECT_EQ(code_id, build_id_of(code_file)) << code_file;
    if (code_id.size() < 32u) continue;
    auto swap = [&](std::size_t at, std::size_t bytes) {
      std::string out;
      for (std::size_t i = bytes; i-- > 0;) out += code_id.substr(at + 2 * i, 2);
      return out;
    };
    EXPECT_EQ(debug_id, swap(0, 4) + "-" + swap(8, 2) + "-" + swap(12, 2) + "-" + code_id.substr(16, 4) +
                            "-" + code_id.substr(20, 12))
        << code_file;
  }
}

inline void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// The value of a record's line "key=value", or "".
inline std::string record_value(const std::string& record, const std::string& key) {
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

// A sanitizer build hands the signal on to the sanitizer, which reports it
// and exits instead.
inline std::function<bool(int)> died_of(int signal) {
#if defined(__SANITIZE_ADDRESS__)
  (void)signal;
  return [](int status) { return status != 0; };
#else
  return ::testing::KilledBySignal(signal);
#endif
}

}  // namespace quorvel::testing
