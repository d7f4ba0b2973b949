#include "platform/linux/portal_keyboard.hpp"

namespace quorvel::platform::linux_desktop {
namespace {

class AbsentPortalKeyboard : public PortalKeyboard {
 public:
  bool offered() override { return false; }
  Status start(const std::function<void()>&, std::chrono::milliseconds) override {
    return fail("this build has no remote-desktop portal client");
  }
  Status key(std::uint32_t, bool) override { return fail("no remote-desktop session"); }
};

}  // namespace

std::unique_ptr<PortalKeyboard> make_portal_keyboard() {
  return std::make_unique<AbsentPortalKeyboard>();
}

}  // namespace quorvel::platform::linux_desktop
