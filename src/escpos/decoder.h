// Reads an ESC/POS byte stream as a list of commands and text runs. The receipt renderer draws
// from this list; tests and tools print it as readable lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::escpos {

enum class Op {
    text,                  // printable bytes (0x20 and above), in `data`
    cr_lf,                 // CR LF
    lf,                    // LF: print the line buffer and feed
    cr,                    // CR alone
    tab,                   // HT
    init,                  // ESC @
    italic_on,             // ESC 4
    italic_off,            // ESC 5
    align,                 // ESC a n
    bold,                  // ESC E n
    double_strike,         // ESC G n
    underline,             // ESC - n
    font,                  // ESC M n
    code_table,            // ESC t n
    print_mode,            // ESC ! n
    char_size,             // GS ! n
    line_spacing,          // ESC 3 n
    default_line_spacing,  // ESC 2
    feed_dots,             // ESC J n
    feed_lines,            // ESC d n
    cut,                   // GS V m (arg m)
    feed_cut,              // GS V m n (arg m, arg2 n)
    qr_model,              // GS ( k cn 0x31 fn 0x41: arg n1 (0x31 model 1, 0x32 model 2)
    qr_size,               // fn 0x43: arg module size
    qr_ec,                 // fn 0x45: arg level byte
    qr_store,              // fn 0x50: `data` holds the symbol's bytes
    qr_print,              // fn 0x51
    raster,                // GS v 0 m xL xH yL yH: arg bytes per row, arg2 rows, `data` the dots
    kanji_on,              // FS &: bytes above 0x7F pair into double-byte characters
    kanji_off,             // FS .: bytes above 0x7F print from the code table again
    skipped,               // a command we know the length of but do not draw; `name` says which
    unknown,               // a byte that starts no known command (arg = the byte)
};

struct EscposCommand {
    Op op = Op::unknown;
    std::size_t offset = 0;  // where it starts in the stream
    std::size_t length = 0;  // how many bytes it takes
    int arg = 0;
    int arg2 = 0;
    std::string_view data;  // into the decoded stream
    std::string name;       // what a skipped command is
};

// Returns false to stop the reading.
using EscposVisitor = std::function<bool(const EscposCommand&)>;

// Hands each command of the stream to `visit`, in order, one at a time: the memory used does not
// grow with the stream. Never fails: a truncated command takes what is left.
void for_each_escpos(std::string_view bytes, const EscposVisitor& visit);

// The stream as commands, in order (for_each_escpos into a list).
std::vector<EscposCommand> parse_escpos(std::string_view bytes);

// One readable entry: "ESC @", "ESC a 1", "GS ! 0x22", "QR store 4: 'abcd'", "GS V 1",
// "TEXT 'SENHA: T001'", "CR LF", "LF". Bytes above 0x7F in text show as \xNN; a byte that starts
// no known command shows as "?? 0xNN".
std::string describe(const EscposCommand& command);

// One entry per command of the stream.
std::vector<std::string> decode_escpos(std::string_view bytes);

// The decoded entries, one per line.
std::string describe_escpos(std::string_view bytes);

}  // namespace agent::escpos
