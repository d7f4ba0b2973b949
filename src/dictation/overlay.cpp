#include "dictation/overlay.hpp"

#include "dictation/ptt.hpp"

namespace quorvel::overlay {

std::atomic<std::uint64_t> RECORDING_SESSION{0};

void init(host::App&, const ZenukConfig&) {}

void toggle_recording(host::App&) {}

bool is_recording(host::App&) { return false; }

Result<AppliedHotkeys> apply_hotkey_config(host::App&, const std::string&, const std::string& hotkey,
                                           const std::string& push_to_talk_hotkey,
                                           const std::string& polish_hotkey) {
  return AppliedHotkeys{hotkey, ptt::normalize_key_id(push_to_talk_hotkey), polish_hotkey};
}

void emit_toast_for(host::App&, const std::string&, std::uint64_t) {}

std::optional<std::string> toast_take_pending(host::App&) { return std::nullopt; }

void show_idle_capsule(host::App&) {}
void show_processing_capsule(host::App&) {}
void conceal_capsule(host::App&) {}

}  // namespace quorvel::overlay
