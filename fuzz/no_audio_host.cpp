// Every target over the core links this: the core names the audio layer's
// factory, and no reader fuzzed here touches a device.
#include "audio/device.hpp"

namespace quorvel::audio::device {

HostPtr make_default_host() {
  return nullptr;
}

}  // namespace quorvel::audio::device
