#include "support/log.hpp"

#include <cstdio>
#include <mutex>

namespace quorvel::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
Sink& sink_slot() {
  static Sink s;
  return s;
}
bool& tee_slot() {
  static bool t = true;
  return t;
}

}  // namespace

void write_line(Stream stream, std::string_view line) {
  Sink sink;
  bool tee = true;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
    tee = tee_slot();
  }
  if (sink) sink(stream, std::string(line));
  if (!sink || tee) {
    std::FILE* f = stream == Stream::Out ? stdout : stderr;
    // One write per line so lines from different threads never interleave.
    std::string buffer(line);
    buffer.push_back('\n');
    std::fwrite(buffer.data(), 1, buffer.size(), f);
    std::fflush(f);
  }
}

void set_sink(Sink sink, bool tee) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
  tee_slot() = tee;
}

void clear_sink() {
  std::lock_guard lock(sink_mutex());
  sink_slot() = nullptr;
  tee_slot() = true;
}

}  // namespace quorvel::log
