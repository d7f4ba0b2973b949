#pragma once

// The options of the `quorvel` command. Free of everything else, so that
// the launcher answers --help without the application's code.

#include <array>
#include <string_view>

namespace quorvel::lib {

struct LaunchOption {
  std::string_view option;
  std::string_view help;
};

// What a running Quorvel does when a launch names it; the first five are
// what a desktop's own shortcut runs where the desktop keeps global
// shortcuts to itself.
inline constexpr std::array<LaunchOption, 6> LAUNCH_OPTIONS{{
    {"--toggle-recording", "start a dictation, or stop the one that runs"},
    {"--push-to-talk-press", "start a push-to-talk dictation"},
    {"--push-to-talk-release", "end the push-to-talk dictation"},
    {"--cancel-recording", "cancel the dictation that runs"},
    {"--polish-selection", "polish the selected text"},
    {"--quit", "end the running Quorvel"},
}};
inline constexpr std::string_view QUIT_OPTION = LAUNCH_OPTIONS[5].option;

}  // namespace quorvel::lib
