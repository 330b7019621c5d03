// The character code tables a printer of our capability profiles can be switched to with ESC t,
// read back from bytes to characters with the ESC/POS layer's own encoding tables, so that what
// the renderer shows follows whatever the driver and the classic layout send.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace agent::receipt {

struct CodeTable {
    int esc_t = 0;         // the ESC t number that selects it
    std::string name;      // "PC860"
    std::string encoding;  // the converter name the ESC/POS layer encodes with
};

// Every code table of every profile in the ESC/POS capability database the driver loads (the
// file named by ESCPOS_CAPABILITIES_FILE, else the built-in copy), each ESC t number once.
// Throws std::runtime_error when the database cannot be read.
const std::vector<CodeTable>& known_code_tables();

// The table selected by `esc_t`, or nullptr.
const CodeTable* find_code_table(int esc_t);

// Bytes 0x80-0xFF of a code page as characters. Built by asking the ESC/POS layer's encoder
// which character gives each byte; a byte no character gives reads as U+0000. Where several
// characters give the same byte, the lowest code point is taken.
class CodePageDecoder {
public:
    explicit CodePageDecoder(const std::string& encoding);
    // Bytes below 0x80 read as ASCII: the code tables only switch the upper half.
    char32_t decode(unsigned char byte) const { return byte < 0x80 ? byte : upper_[byte - 0x80]; }

private:
    std::array<char32_t, 128> upper_{};
};

// The decoder of `encoding`, built once per process.
const CodePageDecoder& code_page_decoder(const std::string& encoding);

// The UTF-8 form of a character of the Basic Multilingual Plane.
std::string to_utf8(char32_t c);

}  // namespace agent::receipt
