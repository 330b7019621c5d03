#include "console.h"

#include <cstdlib>

namespace agent::system {

// A POSIX process inherits its terminal from its parent: nothing to join.
void attach_parent_console() {}

// Terminals take the locale's encoding, UTF-8 on every supported system; nothing to set.
void use_utf8_console() {}

void exit_now(int status) {
    std::_Exit(status);
}

}  // namespace agent::system
