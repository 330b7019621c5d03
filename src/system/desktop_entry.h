// Desktop entry values (XDG), used by the autostart entry on Linux.
#pragma once

#include <string>

namespace agent::system {

// The Exec value that runs `program` with `args`: the program in double quotes with '"', '`',
// '$' and '\' escaped inside them, every '%' doubled (it starts a field code), and every
// backslash escaped once more because Exec is a string value. `args` is written as it is,
// apart from '%'.
std::string desktop_exec_value(const std::string& program, const std::string& args);

}  // namespace agent::system
