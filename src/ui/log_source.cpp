#include "log_source.h"

#include "base/log_buffer.h"

namespace agent::ui {

std::string buffer_logs() {
    return logging::buffer().get_logs();
}

void clear_buffer_logs() {
    logging::buffer().clear();
}

}  // namespace agent::ui
