#pragma once

// What earlier runs left behind when they were killed or crashed: the
// clip of a recording (the user's voice) and the temporary files of writes
// that never finished. Start-up removes them; a live process's are kept.

#include "host/host.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quorvel::leftovers {

// Files in `dir` whose names start with `prefix` and end with `suffix` that
// no process of this user holds open; how many went.
std::size_t remove_unused_files(const std::filesystem::path& dir, std::string_view prefix,
                                std::string_view suffix);

// The clip folder's recordings and the support folder's temporary files of
// dead processes, removed on the calling thread; how many went.
std::size_t sweep(host::App& app);
// sweep() on a thread of its own (`quorvel-leftovers`); returns at once.
void schedule_sweep(host::App& app);

}  // namespace quorvel::leftovers
