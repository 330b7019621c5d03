#include "console_text.h"
#include "win32_text.h"

#include <io.h>
#include <string>
#include <windows.h>

namespace agent::base {
namespace {

// The system's handle under `stream`, after what the stream holds has gone first, in its order;
// INVALID_HANDLE_VALUE when there is none.
HANDLE flushed_handle(std::FILE* stream) {
    std::fflush(stream);
    const int descriptor = _fileno(stream);
    const auto handle = descriptor < 0 ? INVALID_HANDLE_VALUE
                                       : reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

// `utf8` as UTF-16 with each line end as CR LF, after `text` (a byte-order mark, or nothing).
std::wstring with_crlf(std::string_view utf8, std::wstring text) {
    text.reserve(text.size() + utf8.size() + 16);
    for (const wchar_t c : widen(utf8)) {
        if (c == L'\n' && (text.empty() || text.back() != L'\r')) {
            text += L'\r';
        }
        text += c;
    }
    return text;
}

}  // namespace

bool write_text(std::FILE* stream, std::string_view utf8) {
    if (stream == nullptr) {
        return false;
    }
    const HANDLE handle = flushed_handle(stream);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        const bool written = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
        return std::fflush(stream) == 0 && written;
    }
    const std::wstring text = with_crlf(utf8, {});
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

bool write_utf16(std::FILE* stream, std::string_view utf8) {
    if (stream == nullptr) {
        return false;
    }
    const HANDLE handle = flushed_handle(stream);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (GetConsoleMode(handle, &mode)) {
        return write_text(stream, utf8);
    }
    // Straight to the handle: the stream's text mode would turn each 0x0A byte into two.
    const std::wstring text = with_crlf(utf8, std::wstring(1, L'\xFEFF'));
    const auto* at = reinterpret_cast<const char*>(text.data());
    std::size_t left = text.size() * sizeof(wchar_t);
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
        if (!WriteFile(handle, at, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        at += written;
        left -= written;
    }
    return true;
}

}  // namespace agent::base
