#pragma once

// Diagnostics: one line each, stdout for progress, stderr for failures.
// The caller writes the bracketed prefix ("[zenuk] ", "[quorvel] ") as part
// of the text, exactly as it should appear.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::log {

enum class Stream { Out, Err };

void write_line(Stream stream, std::string_view line);

template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  write_line(Stream::Out, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
  write_line(Stream::Err, fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture diagnostics through a sink; it also receives every line
// while set, and the real streams still get them unless `tee` is false.
using Sink = std::function<void(Stream, const std::string&)>;
void set_sink(Sink sink, bool tee = false);
void clear_sink();

}  // namespace quorvel::log
