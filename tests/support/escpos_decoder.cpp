/*
 * Walks an ESC/POS stream once from front to back and turns it into readable entries. Bytes that
 * belong to no command gather in a text buffer, which is flushed as one entry whenever a command,
 * a line end or an unknown control byte begins, so the entries keep the stream's order. A command
 * cut off by the end of the input is not an error: its lead byte is reported as unknown and
 * decoding goes on with the next byte.
 */
#include "escpos_decoder.h"

#include <cstdio>

namespace agent::test {

namespace {

std::string hex(unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "0x%02x", c);
    return buf;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        // Plain char may be signed, and a byte such as 0xC3 would then be negative and print
        // wrongly. As unsigned it shows as \xc3.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> decode_escpos(std::string_view b) {
    std::vector<std::string> out;
    std::string text;
    // Has to run before any other entry is pushed, or the text gathered so far would appear after
    // the command that followed it.
    const auto flush_text = [&] {
        if (!text.empty()) {
            out.push_back("TEXT '" + printable(text) + "'");
            text.clear();
        }
    };
    // Gives -1 past the end, which equals no byte value, so the look-ahead comparisons need no
    // range check of their own.
    const auto at = [&](std::size_t i) -> int {
        return i < b.size() ? static_cast<unsigned char>(b[i]) : -1;
    };
    std::size_t i = 0;
    while (i < b.size()) {
        const int c = at(i);
        if (c == 0x0D && at(i + 1) == 0x0A) {
            flush_text();
            out.push_back("CR LF");
            i += 2;
        } else if (c == 0x0A) {
            flush_text();
            out.push_back("LF");
            i += 1;
        } else if (c == 0x1B && i + 1 < b.size()) {
            flush_text();
            const int cmd = at(i + 1);
            if (cmd == '@' || cmd == '4' || cmd == '5') {
                out.push_back(std::string("ESC ") + static_cast<char>(cmd));
                i += 2;
            } else if ((cmd == 'a' || cmd == 'E' || cmd == 't') && i + 2 < b.size()) {
                out.push_back(std::string("ESC ") + static_cast<char>(cmd) + " " +
                              std::to_string(at(i + 2)));
                i += 3;
            } else if (cmd == '!' && i + 2 < b.size()) {
                out.push_back("ESC ! " + hex(static_cast<unsigned char>(at(i + 2))));
                i += 3;
            } else {
                out.push_back("?? " + hex(0x1B));
                i += 1;
            }
        } else if (c == 0x1D && at(i + 1) == '!' && i + 2 < b.size()) {
            flush_text();
            out.push_back("GS ! " + hex(static_cast<unsigned char>(at(i + 2))));
            i += 3;
        } else if (c == 0x1D && at(i + 1) == 'V' && i + 2 < b.size()) {
            flush_text();
            const int m = at(i + 2);
            // These two modes carry a feed amount: 1D 56 42 03 becomes "GS V 66 3" and takes four
            // bytes. If that byte is cut off, the three-byte form is reported.
            if ((m == 0x41 || m == 0x42) && i + 3 < b.size()) {
                out.push_back("GS V " + std::to_string(m) + " " + std::to_string(at(i + 3)));
                i += 4;
            } else {
                out.push_back("GS V " + std::to_string(m));
                i += 3;
            }
        } else if (c == 0x1D && at(i + 1) == '(' && at(i + 2) == 'k' && i + 6 < b.size()) {
            flush_text();
            // The length is low byte first and counts everything after itself: cn at i + 5, fn at
            // i + 6, then the parameters. Storing "abcd" has length 7 (cn, fn, one more parameter,
            // four data bytes), so params has 5 bytes and the command takes 5 + 7 = 12.
            const std::size_t len = static_cast<std::size_t>(at(i + 3) + 256 * at(i + 4));
            // A length under 2 gives no parameters instead of wrapping round, and substr shortens
            // a length that runs past the end; i then passes the end too and the loop stops.
            const std::string_view params = b.substr(i + 7, len >= 2 ? len - 2 : 0);
            const int fn = at(i + 6);
            std::string entry;
            if (fn == 0x41) {
                // The model is sent as an ASCII digit: 0x32 - 0x30 gives 2. A missing parameter
                // shows as -1.
                entry = "QR model " + std::to_string(params.empty() ? -1 : params[0] - 0x30);
            } else if (fn == 0x43) {
                entry = "QR size " + std::to_string(params.empty() ? -1 : params[0]);
            } else if (fn == 0x45) {
                entry = "QR ec " + hex(params.empty() ? 0 : static_cast<unsigned char>(params[0]));
            } else if (fn == 0x50) {
                // The first parameter byte is not part of the stored data, so it is left out of
                // the count and the text.
                const std::string_view data = params.substr(params.empty() ? 0 : 1);
                entry = "QR store " + std::to_string(data.size()) + ": '" + printable(data) + "'";
            } else if (fn == 0x51) {
                entry = "QR print";
            } else {
                entry = "QR fn " + hex(static_cast<unsigned char>(fn));
            }
            out.push_back(entry);
            i += 5 + len;
        } else if (c < 0x20) {
            flush_text();
            out.push_back("?? " + hex(static_cast<unsigned char>(c)));
            i += 1;
        } else {
            // Bytes from 0x20 up land here, those above 0x7F included; printable() escapes them
            // when the text is flushed.
            text += static_cast<char>(c);
            i += 1;
        }
    }
    flush_text();
    return out;
}

std::string describe_escpos(std::string_view bytes) {
    std::string out;
    for (const auto& entry : decode_escpos(bytes)) {
        out += entry;
        out += '\n';
    }
    return out;
}

}  // namespace agent::test
