#include "audio/sounds.hpp"

namespace quorvel::sounds {

void play_if_enabled(host::App&, Cue) {}

}  // namespace quorvel::sounds
