#pragma once

// Text checks on what a mode's language model answered: whether it merely
// echoed an unusual word of the mode's instructions (a language it cannot
// write) instead of polishing the transcript.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvel::polish {

std::vector<std::string> polish_words(std::string_view text);
std::string_view language_display_name(std::string_view code);
const std::unordered_set<std::string>& known_instruction_tokens();
bool unknown_language_echoed(std::string_view polished, std::string_view instructions,
                             std::string_view transcript);
std::string unknown_language_toast_message(std::string_view instructions);

}  // namespace quorvel::polish
