#include "dictation/overlay.hpp"

namespace quorvel::overlay {

std::atomic<std::uint64_t> RECORDING_SESSION{0};

void init(host::App&, const ZenukConfig&) {}

}  // namespace quorvel::overlay
