/*
 * Hands the bytes to stdio unchanged and flushes even after a short write, which returns false.
 */
#include "console_text.h"

namespace agent::base {

bool write_text(std::FILE* stream, std::string_view utf8) {
    if (stream == nullptr) {
        return false;
    }
    const bool written = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
    return std::fflush(stream) == 0 && written;
}

}  // namespace agent::base
