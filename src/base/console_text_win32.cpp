#include "console_text.h"
#include "win32_text.h"

#include <io.h>
#include <string>
#include <windows.h>

namespace agent::base {

bool write_text(std::FILE* stream, std::string_view utf8) {
    if (stream == nullptr) {
        return false;
    }
    // What the stream holds already goes first, in its order.
    std::fflush(stream);
    const int descriptor = _fileno(stream);
    const auto handle = descriptor < 0 ? INVALID_HANDLE_VALUE
                                       : reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
        const bool written = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
        return std::fflush(stream) == 0 && written;
    }
    std::wstring text;
    text.reserve(utf8.size() + 16);
    for (const wchar_t c : widen(utf8)) {
        if (c == L'\n' && (text.empty() || text.back() != L'\r')) {
            text += L'\r';
        }
        text += c;
    }
    const wchar_t* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
        if (!WriteConsoleW(handle, at, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        at += written;
        left -= written;
    }
    return true;
}

}  // namespace agent::base
