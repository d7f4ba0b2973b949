#pragma once

#include "data/config.hpp"
#include "host/host.hpp"

#include <atomic>
#include <cstdint>

namespace quorvel::overlay {

// Every recording start, stop and cancel moves it.
extern std::atomic<std::uint64_t> RECORDING_SESSION;

// Dictation control set-up: state objects, capsule and toast windows, the
// display watcher, microphone warm-up, shortcuts and push-to-talk.
void init(host::App& app, const ZenukConfig& config);

}  // namespace quorvel::overlay
