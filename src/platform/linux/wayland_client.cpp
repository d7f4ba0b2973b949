#include "platform/linux/wayland_client.hpp"

namespace quorvel::platform::linux_desktop {

Result<std::unique_ptr<WaylandClient>> connect_wayland() {
  return fail("this build has no Wayland client");
}

}  // namespace quorvel::platform::linux_desktop
