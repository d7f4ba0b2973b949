#pragma once

#include "host/host.hpp"

#include <chrono>

namespace quorvel::audio {

// How long start-up and a recording start wait for the user's answer to
// the microphone prompt.
inline constexpr std::chrono::seconds MIC_PROMPT_LIMIT{120};

bool ensure_microphone_permission(host::App& app);
void open_microphone_privacy_settings_debounced(host::App& app);

}  // namespace quorvel::audio
