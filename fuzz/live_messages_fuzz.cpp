#include "recognition/soniox_rt.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// A live session's messages from the provider, one per line, applied in
// order to one session's state until it finishes or fails, then turned into
// the text shown meanwhile and the text kept at the end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quorvel::soniox_rt;
  TokenState state;
  LiveText live;
  while (!input.empty()) {
    auto end = input.find('\n');
    auto message = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    auto more = apply_ws_text(message, state);
    publish_live(live, state.final_tokens, state.pending_tokens);
    if (!more || !*more) break;
  }
  (void)live_text(state.final_tokens, {});
  return 0;
}
