#include "console.h"

namespace agent::system {

// Terminals take the locale's encoding, UTF-8 on every supported system; nothing to set.
void use_utf8_console() {}

}  // namespace agent::system
