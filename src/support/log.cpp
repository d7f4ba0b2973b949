#include "support/log.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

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
// Held shared while a sink runs, so that replacing or clearing the sink
// waits for lines still being written into the old one (its owner may be
// about to go away).
std::shared_mutex& calls_mutex() {
  static std::shared_mutex m;
  return m;
}
bool& tee_slot() {
  static bool t = true;
  return t;
}

}  // namespace

void write_line(Stream stream, std::string_view line) {
  std::shared_lock calls(calls_mutex());
  Sink sink;
  bool tee = true;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
    tee = tee_slot();
  }
  if (sink) sink(stream, std::string(line));
  calls.unlock();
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
  std::unique_lock calls(calls_mutex());
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
  tee_slot() = tee;
}

void clear_sink() {
  std::unique_lock calls(calls_mutex());
  std::lock_guard lock(sink_mutex());
  sink_slot() = nullptr;
  tee_slot() = true;
}

}  // namespace quorvel::log
