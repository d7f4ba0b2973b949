/*
 * Binds the device layer to PulseAudio; each call makes a separate host.
 */
#include "audio/pulse/pulse_host.hpp"

namespace quorvel::audio::device {

HostPtr make_default_host() {
  return pulse::make_host();
}

}  // namespace quorvel::audio::device
