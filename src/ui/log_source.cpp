/*
 * Forwards each call to the shared log buffer and keeps no state.
 */
#include "log_source.h"

#include "base/log_buffer.h"

namespace agent::ui {

std::string buffer_logs() {
    return base::log_buffer().get_logs();
}

void clear_buffer_logs() {
    base::log_buffer().clear();
}

}  // namespace agent::ui
