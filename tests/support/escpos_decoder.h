// Turns an ESC/POS byte stream into a readable list of commands and text lines, for assertions
// and failure messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::test {

// One entry per command ("ESC @", "ESC a 1", "GS ! 0x22", "QR store 4: 'abcd'", "GS V 1") and
// per text run ("TEXT 'SENHA: T001'"), with line ends as "CR LF" or "LF". Bytes above 0x7F in
// text show as \xNN; a byte that starts no known command shows as "?? 0xNN".
std::vector<std::string> decode_escpos(std::string_view bytes);

// The decoded entries, one per line.
std::string describe_escpos(std::string_view bytes);

}  // namespace agent::test
