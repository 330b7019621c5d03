// The log lines the logs window shows: the process's log buffer, reached from a file of its own
// because the buffer's header does not mix with Qt's keywords (its `emit`).
#pragma once

#include <string>

namespace agent::ui {

// The buffer's lines, oldest first, joined by line breaks: one consistent copy.
std::string buffer_logs();
// Empties the buffer (not the log file).
void clear_buffer_logs();

}  // namespace agent::ui
