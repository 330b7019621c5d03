// Text for a standard stream (standard output, standard error), as a console shows it right.
// The program's text is UTF-8. A Windows console takes text as UTF-16 (WriteConsoleW) whatever
// its code page, while UTF-8 bytes written to it show right only where the console honours the
// UTF-8 code page; files and pipes get the UTF-8 bytes unchanged on every system. Implemented
// once per platform (console_text_posix.cpp, console_text_win32.cpp).
//
// Any thread; callers that share a stream hold their own lock around a write (the console sink
// does). Never throws.
#pragma once

#include <cstdio>
#include <string_view>

namespace agent::base {

// Writes `utf8` to `stream` and flushes it: on Windows, to a console as UTF-16 with each line end
// as CR LF; otherwise the bytes as they are. False when the stream took none or part of it (no
// console, a closed pipe).
bool write_text(std::FILE* stream, std::string_view utf8);

#ifdef _WIN32
// Writes `utf8` to `stream` as UTF-16LE after a byte-order mark, each line end as CR LF, whatever
// the stream is (a console gets it as write_text gives it): for a reader that takes UTF-16 or
// its code page, never UTF-8. False when the stream took none or part of it.
bool write_utf16(std::FILE* stream, std::string_view utf8);
#endif

}  // namespace agent::base
