#pragma once

#include "host/host.hpp"

namespace quorvel::sounds {

enum class Cue { Start, Done };

// Plays the cue on its own thread unless dictation sounds are off.
void play_if_enabled(host::App& app, Cue cue);

}  // namespace quorvel::sounds
