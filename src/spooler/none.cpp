#include "spooler.h"

namespace agent::spooler {

// Builds without a spooler backend run the printing logic in the unavailable mode.
std::shared_ptr<Spooler> system_spooler() {
    return nullptr;
}

}  // namespace agent::spooler
