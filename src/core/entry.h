// The process entry: logging set-up, the single-instance rule and the hand-over to the agent.
#pragma once

#include <string>
#include <vector>

namespace agent::core {

// True when one of the arguments (after the program's name) is "--background" in any letter
// case; anything added to it makes it another argument.
bool is_background(const std::vector<std::string>& args);

// Runs the process and gives its exit status.
int run_process(const std::vector<std::string>& args);

}  // namespace agent::core
