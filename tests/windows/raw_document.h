// The raw document that the Windows spooler test submits and wine_driver expects at the printer
// emulator: every byte value, then a receipt's own bytes (reset, code page 860 text, cut).
#pragma once

#include <string>

namespace agent::wintest {

inline std::string raw_document() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    bytes += "\x1b@\x1bt\x03Senha A001 - Impress\x84o\n\x1d\x56\x41\x10";
    return bytes;
}

inline constexpr const char* RAW_PRINTER_ENV = "WINE_TEST_PRINTER";
inline constexpr const char* STOPPED_PRINTER_ENV = "WINE_TEST_STOPPED_PRINTER";
// The queue of the purge with the scheduler stopped, and the host folder of its handshake.
inline constexpr const char* STOPPED_PURGE_PRINTER_ENV = "WINE_TEST_PURGE_PRINTER";
inline constexpr const char* STOPPED_PURGE_HANDSHAKE_ENV = "WINE_TEST_PURGE_HANDSHAKE";

}  // namespace agent::wintest
