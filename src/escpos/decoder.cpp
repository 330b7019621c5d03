/*
 * Splits an ESC/POS byte stream into commands with their offset, length and arguments, and renders
 * them as readable text. Reader makes one forward pass: runs of printable bytes become one text
 * command, control bytes are matched against hand-written parsers first and then two tables, and
 * what matches nothing is reported one byte at a time. Unless the visitor stops it, the commands
 * cover the input without gaps or overlaps. Each command is delivered only when the next one
 * starts, because its arguments are filled in after it is created. The parsing, listing and
 * description functions at the end are visitors on that pass.
 */
#include "decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace agent::escpos {

namespace {

constexpr int DLE = 0x10;
constexpr int ESC = 0x1B;
constexpr int FS = 0x1C;
constexpr int GS = 0x1D;

// The mask keeps two digits for any int, so the buffer suffices; -1, used for an absent byte,
// shows as 0xff.
std::string hex(int c) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "0x%02x", c & 0xFF);
    return buf;
}

// Keeps printable ASCII and writes every other byte as an escape, for example 0x87 as \x87, so
// that a listing does not depend on the stream's code table.
std::string printable(std::string_view text) {
    std::string out;
    for (const char ch : text) {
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

// Commands of a fixed length that the renderer steps over: prefix, command byte, how many
// parameter bytes follow, and the name the listing shows.
struct Fixed {
    int prefix;
    int command;
    int params;
    const char* name;
};

// A new entry needs the array size raised with it. A size larger than the list would compile and
// leave zeroed entries at the end.
constexpr std::array<Fixed, 34> FIXED{{
    {ESC, ' ', 1, "ESC SP"}, {ESC, '$', 2, "ESC $"}, {ESC, '%', 1, "ESC %"},
    {ESC, '=', 1, "ESC ="},  {ESC, '?', 1, "ESC ?"}, {ESC, 'L', 0, "ESC L"},
    {ESC, 'R', 1, "ESC R"},  {ESC, 'S', 0, "ESC S"}, {ESC, 'T', 1, "ESC T"},
    {ESC, 'U', 1, "ESC U"},  {ESC, 'V', 1, "ESC V"}, {ESC, '\\', 2, "ESC \\"},
    {ESC, 'c', 2, "ESC c"},  {ESC, 'e', 1, "ESC e"}, {ESC, 'p', 3, "ESC p"},
    {ESC, 'r', 1, "ESC r"},  {ESC, '{', 1, "ESC {"}, {GS, '$', 2, "GS $"},
    {GS, '/', 1, "GS /"},    {GS, ':', 0, "GS :"},   {GS, 'B', 1, "GS B"},
    {GS, 'H', 1, "GS H"},    {GS, 'I', 1, "GS I"},   {GS, 'L', 2, "GS L"},
    {GS, 'P', 2, "GS P"},    {GS, 'W', 2, "GS W"},   {GS, '\\', 2, "GS \\"},
    {GS, 'a', 1, "GS a"},    {GS, 'b', 1, "GS b"},   {GS, 'f', 1, "GS f"},
    {GS, 'h', 1, "GS h"},    {GS, 'r', 1, "GS r"},   {GS, 'w', 1, "GS w"},
    {FS, 'p', 2, "FS p"},
}};

// Commands of one parameter byte that change how text prints.
struct Styled {
    int prefix;
    int command;
    Op op;
};

// Searched before FIXED. The parameter is kept as the command's `arg` instead of only in a name,
// because it changes how later text prints.
constexpr std::array<Styled, 11> STYLED{{
    {ESC, 'a', Op::align},
    {ESC, 'E', Op::bold},
    {ESC, 'G', Op::double_strike},
    {ESC, '-', Op::underline},
    {ESC, 'M', Op::font},
    {ESC, 't', Op::code_table},
    {ESC, '!', Op::print_mode},
    {ESC, '3', Op::line_spacing},
    {ESC, 'J', Op::feed_dots},
    {ESC, 'd', Op::feed_lines},
    {GS, '!', Op::char_size},
}};

// Used for a single pass. `i_` is the next unread byte, and while `text_open_` is set, the bytes
// from `text_start_` up to `i_` form a text run not yet emitted. Parsers must read what they need
// relative to `i_` before calling emit, which moves it.
class Reader {
public:
    Reader(std::string_view b, const EscposVisitor& visit) : b_(b), visit_(visit) {}

    void run() {
        while (i_ < b_.size() && !stopped_) {
            step();
        }
        // The order matters: flushing turns a trailing text run into the held command, which also
        // hands over the one before it, and deliver then hands over the run itself.
        flush_text();
        deliver();
    }

private:
    // Past the end the result is -1, which no byte can be thanks to the unsigned conversion; 0xFF
    // reads as 255. Parsers use this to recognise truncated commands.
    int at(std::size_t i) const { return i < b_.size() ? static_cast<unsigned char>(b_[i]) : -1; }
    std::size_t left() const { return b_.size() - i_; }

    void flush_text() {
        // Works only while `i_` is still just behind the run, so emit calls it before moving on.
        if (text_start_ < i_ && text_open_) {
            EscposCommand c;
            c.op = Op::text;
            c.offset = text_start_;
            c.length = i_ - text_start_;
            c.data = b_.substr(text_start_, c.length);
            push(std::move(c));
        }
        text_open_ = false;
    }

    // Hands the command before this one to the visitor: the parsers below fill in a command's
    // arguments after emitting it, so each is held until the next one starts.
    void deliver() {
        if (holding_ && !stopped_) {
            // A visitor that returns false ends the pass. A command already held at that point is
            // dropped by later calls instead of being delivered.
            stopped_ = !visit_(held_);
        }
        holding_ = false;
    }

    // The returned reference points to the single held command, so it may be filled in only until
    // the next push.
    EscposCommand& push(EscposCommand c) {
        deliver();
        held_ = std::move(c);
        holding_ = true;
        return held_;
    }

    // Emits a command of `length` bytes (held to what is left) and moves past it.
    EscposCommand& emit(Op op, std::size_t length) {
        flush_text();
        EscposCommand c;
        c.op = op;
        c.offset = i_;
        // A command whose declared length exceeds the input covers just the remaining bytes, so
        // `i_` never passes the end.
        c.length = std::min<std::size_t>(length, left());
        EscposCommand& held = push(std::move(c));
        i_ += held.length;
        return held;
    }

    void skip(std::size_t length, std::string name) {
        emit(Op::skipped, length).name = std::move(name);
    }

    void unknown() {
        // Read first, because emit moves past the byte.
        const int byte = at(i_);
        emit(Op::unknown, 1).arg = byte;
    }

    // Every path consumes at least one byte, which is what ends the loop in run.
    void step() {
        const int c = at(i_);
        const int cmd = at(i_ + 1);
        // The pair is tested before its single bytes; otherwise it would be listed as CR followed
        // by LF.
        if (c == 0x0D && cmd == 0x0A) {
            emit(Op::cr_lf, 2);
        } else if (c == 0x0A) {
            emit(Op::lf, 1);
        } else if (c == 0x0D) {
            emit(Op::cr, 1);
        } else if (c == 0x09) {
            emit(Op::tab, 1);
        } else if (c == ESC || c == GS || c == FS || c == DLE) {
            // When the prefix is the last byte, or prefixed refuses it, nothing has been consumed.
            // Only the prefix is then reported as unknown and the next byte is read afresh, so ESC
            // z becomes an unknown 0x1b and the text "z".
            if (cmd < 0 || !prefixed(c, cmd)) {
                unknown();
            }
        } else if (c < 0x20) {
            unknown();
        } else {
            // Everything from 0x20 up counts as text, including bytes above 0x7F, which are
            // accented letters in the printer's code tables.
            if (!text_open_) {
                text_open_ = true;
                text_start_ = i_;
            }
            ++i_;
        }
    }

    // A command after ESC, GS, FS or DLE; false when the bytes start none we know.
    bool prefixed(int prefix, int cmd) {
        if (prefix == ESC) {
            switch (cmd) {
                case '@':
                    emit(Op::init, 2);
                    return true;
                case '4':
                    emit(Op::italic_on, 2);
                    return true;
                case '5':
                    emit(Op::italic_off, 2);
                    return true;
                case '2':
                    emit(Op::default_line_spacing, 2);
                    return true;
                case 'i':
                case 'm': {
                    EscposCommand& c = emit(Op::cut, 2);
                    // Carries the same argument as GS V 1; the name is what lets describe tell
                    // these cuts apart.
                    c.arg = 1;
                    c.name = std::string("ESC ") + static_cast<char>(cmd);
                    return true;
                }
                case '*':
                    return bit_image();
                case 'D':
                    return until_nul(2, "ESC D");
                default:
                    break;
            }
        }
        if (prefix == GS) {
            switch (cmd) {
                case 'V':
                    return cut();
                case '(':
                    return function_block();
                case '8':
                    return long_block();
                case 'k':
                    return barcode();
                case 'v':
                    return raster_image();
                case '*':
                    return defined_image();
                default:
                    break;
            }
        }
        if (prefix == FS && (cmd == '.' || cmd == '&')) {
            emit(cmd == '.' ? Op::kanji_off : Op::kanji_on, 2);
            return true;
        }
        // Returns on every path, so DLE commands never reach the tables.
        if (prefix == DLE) {
            if (cmd == 0x04 || cmd == 0x05) {
                return fixed(cmd == 0x04 ? "DLE EOT" : "DLE ENQ", 1);
            }
            if (cmd == 0x14) {
                return fixed("DLE DC4", 3);
            }
            return false;
        }
        for (const Styled& s : STYLED) {
            if (s.prefix == prefix && s.command == cmd) {
                // A style command without its parameter byte is refused rather than emitted with a
                // made-up value.
                if (left() < 3) {
                    return false;
                }
                const int param = at(i_ + 2);
                emit(s.op, 3).arg = param;
                return true;
            }
        }
        for (const Fixed& f : FIXED) {
            if (f.prefix == prefix && f.command == cmd) {
                return fixed(f.name, f.params);
            }
        }
        return false;
    }

    bool fixed(const char* name, int params) {
        const auto length = static_cast<std::size_t>(2 + params);
        if (left() < length) {
            return false;
        }
        // The parameter values are appended to the name in decimal, so ESC p with the bytes 0, 25
        // and 250 is listed as "ESC p 0 25 250".
        std::string shown = name;
        for (int p = 0; p < params; ++p) {
            shown += " " + std::to_string(at(i_ + 2 + static_cast<std::size_t>(p)));
        }
        skip(length, std::move(shown));
        return true;
    }

    // `header` counts the bytes before the list, which are not searched for the terminator. GS k
    // with m = 0 needs this: its third byte is a NUL that belongs to the command. The terminator
    // is part of the consumed length.
    bool until_nul(std::size_t header, const char* name) {
        std::size_t end = i_ + header;
        while (end < b_.size() && b_[end] != '\0') {
            ++end;
        }
        skip(end - i_ + 1, std::string(name) + " (" + std::to_string(end - i_ + 1) + " bytes)");
        return true;
    }

    // The name shows the bytes actually present, which are fewer than `length` when the stream is
    // cut short. It returns true so that parsers can end with it.
    bool sized(std::size_t length, const char* name) {
        skip(length,
             std::string(name) + " (" + std::to_string(std::min(length, left())) + " bytes)");
        return true;
    }

    // ESC * m nL nH d...: 8-dot modes take k bytes, 24-dot modes 3k.
    bool bit_image() {
        if (left() < 5) {
            return false;
        }
        const std::size_t k = static_cast<std::size_t>(at(i_ + 3) + 256 * at(i_ + 4));
        // With nL = 44 and nH = 1, k is 300; a 24-dot mode then has 900 data bytes and the command
        // 905.
        return sized(5 + (at(i_ + 2) <= 1 ? k : 3 * k), "ESC *");
    }

    bool cut() {
        const int m = at(i_ + 2);
        if (m < 0) {
            return false;
        }
        // These two modes carry a feed amount in a fourth byte. If the stream ends before it, the
        // command falls to the plain three-byte cut.
        if ((m == 0x41 || m == 0x42) && left() >= 4) {
            EscposCommand& c = emit(Op::feed_cut, 4);
            c.arg = m;
            // Addressed from the command's offset because emit has already moved `i_`.
            c.arg2 = at(c.offset + 3);
        } else {
            emit(Op::cut, 3).arg = m;  // m was read before the move
        }
        return true;
    }

    // GS ( X pL pH followed by pL + 256 pH bytes; GS ( k with cn 0x31 is the QR code.
    bool function_block() {
        if (left() < 5) {
            return false;
        }
        const int kind = at(i_ + 2);
        const std::size_t len = static_cast<std::size_t>(at(i_ + 3) + 256 * at(i_ + 4));
        // Anything that is not a QR function, or is too short to hold cn and fn, is stepped over
        // as one block using its declared length.
        if (kind != 'k' || left() < 7 || at(i_ + 5) != 0x31) {
            return sized(5 + len, (std::string("GS ( ") + static_cast<char>(kind)).c_str());
        }
        const int fn = at(i_ + 6);
        // The declared length includes cn and fn, so the parameters are two bytes fewer; a length
        // below 2 means none. On a truncated stream substr stops at the end of the input.
        const std::string_view params = b_.substr(i_ + 7, len >= 2 ? len - 2 : 0);
        const auto first = [&] {
            // An absent parameter becomes -1, which describe handles separately for the model and
            // the error correction level.
            return params.empty() ? -1 : static_cast<unsigned char>(params[0]);
        };
        switch (fn) {
            case 0x41: {
                const int model = first();
                emit(Op::qr_model, 5 + len).arg = model;
                return true;
            }
            case 0x43: {
                const int size = first();
                emit(Op::qr_size, 5 + len).arg = size;
                return true;
            }
            case 0x45: {
                const int level = first();
                emit(Op::qr_ec, 5 + len).arg = level;
                return true;
            }
            case 0x50: {
                // The first parameter byte is a mode, not content. For the data "ABC" the length
                // is 6 (cn, fn, the mode and three letters), and the whole command takes 11 bytes.
                const std::string_view data = params.substr(params.empty() ? 0 : 1);
                emit(Op::qr_store, 5 + len).data = data;
                return true;
            }
            case 0x51:
                emit(Op::qr_print, 5 + len);
                return true;
            default:
                skip(5 + len, "QR fn " + hex(fn));
                return true;
        }
    }

    // GS 8 L p1 p2 p3 p4 followed by that many bytes (the graphics commands of large images).
    bool long_block() {
        if (left() < 7) {
            return false;
        }
        std::uint64_t len = 0;
        // The length is little-endian, so the loop starts at the most significant byte, p4: the
        // bytes 0, 1, 0, 0 give 256.
        for (int k = 3; k >= 0; --k) {
            len = (len << 8) | static_cast<std::uint64_t>(at(i_ + 3 + static_cast<std::size_t>(k)));
        }
        // The sum is formed in 64 bits and limited to what is left before the conversion, so a
        // huge declared length cannot wrap where size_t has 32 bits.
        return sized(static_cast<std::size_t>(std::min<std::uint64_t>(7 + len, left())), "GS 8");
    }

    // GS k m: m 0-6 ends at NUL, m 65-79 gives its own length.
    bool barcode() {
        const int m = at(i_ + 2);
        if (m < 0) {
            return false;
        }
        if (m <= 6) {
            // The search starts behind m, which may itself be 0.
            return until_nul(3, "GS k");
        }
        if (left() < 4) {
            return false;
        }
        return sized(4 + static_cast<std::size_t>(at(i_ + 3)), "GS k");
    }

    // GS v 0 m xL xH yL yH: (xL + 256 xH) bytes per row, (yL + 256 yH) rows.
    bool raster_image() {
        if (left() < 8) {
            return false;
        }
        const int scale = at(i_ + 3);
        const std::size_t x = static_cast<std::size_t>(at(i_ + 4) + 256 * at(i_ + 5));
        const std::size_t y = static_cast<std::size_t>(at(i_ + 6) + 256 * at(i_ + 7));
        // Cut to the bytes that are there, so a truncated image still yields a command. With 48
        // bytes per row and 24 rows, the data is 1152 bytes and the command 1160.
        const std::string_view image = b_.substr(i_ + 8, std::min(x * y, left() - 8));
        EscposCommand& c = emit(Op::raster, 8 + x * y);
        // The width is kept in bytes per row, not dots; describe multiplies it by 8.
        c.arg = static_cast<int>(x);
        c.arg2 = static_cast<int>(y);
        c.data = image;
        // Both 0 and the character '0' mean normal size, so only other scales are named.
        if (scale != 0 && scale != 0x30) {
            c.name = "scale " + std::to_string(scale);
        }
        return true;
    }

    // GS * x y: x * y * 8 bytes.
    bool defined_image() {
        if (left() < 4) {
            return false;
        }
        // For x = 2 and y = 3 this is 4 + 48 = 52 bytes. Converting the first factor makes the
        // whole product a size_t.
        return sized(4 + static_cast<std::size_t>(at(i_ + 2)) * at(i_ + 3) * 8, "GS *");
    }

    std::string_view b_;
    std::size_t i_ = 0;
    std::size_t text_start_ = 0;
    bool text_open_ = false;
    // Only a reference: the visitor has to outlive the reader.
    const EscposVisitor& visit_;
    EscposCommand held_;  // meaningful while `holding_`
    bool holding_ = false;
    bool stopped_ = false;
};

}  // namespace

// Calls `visit` once per command in stream order until it returns false. The reader has already
// parsed the start of the following command when a visit happens.
void for_each_escpos(std::string_view bytes, const EscposVisitor& visit) {
    Reader(bytes, visit).run();
}

std::vector<EscposCommand> parse_escpos(std::string_view bytes) {
    std::vector<EscposCommand> out;
    for_each_escpos(bytes, [&out](const EscposCommand& c) {
        // Copied, because the reader reuses the one command it holds for the next.
        out.push_back(c);
        return true;
    });
    return out;
}

// Gives the text of one command without line breaks from the data itself, as control bytes in text
// and QR content are escaped.
std::string describe(const EscposCommand& c) {
    switch (c.op) {
        case Op::text:
            return "TEXT '" + printable(c.data) + "'";
        case Op::cr_lf:
            return "CR LF";
        case Op::lf:
            return "LF";
        case Op::cr:
            return "CR";
        case Op::tab:
            return "HT";
        case Op::init:
            return "ESC @";
        case Op::italic_on:
            return "ESC 4";
        case Op::italic_off:
            return "ESC 5";
        case Op::default_line_spacing:
            return "ESC 2";
        case Op::align:
            return "ESC a " + std::to_string(c.arg);
        case Op::bold:
            return "ESC E " + std::to_string(c.arg);
        case Op::double_strike:
            return "ESC G " + std::to_string(c.arg);
        case Op::underline:
            return "ESC - " + std::to_string(c.arg);
        case Op::font:
            return "ESC M " + std::to_string(c.arg);
        case Op::code_table:
            return "ESC t " + std::to_string(c.arg);
        case Op::line_spacing:
            return "ESC 3 " + std::to_string(c.arg);
        case Op::feed_dots:
            return "ESC J " + std::to_string(c.arg);
        case Op::feed_lines:
            return "ESC d " + std::to_string(c.arg);
        case Op::print_mode:
            return "ESC ! " + hex(c.arg);
        case Op::char_size:
            return "GS ! " + hex(c.arg);
        case Op::cut:
            // The name is set only for the ESC forms of the cut; GS V shows its mode number.
            return c.name.empty() ? "GS V " + std::to_string(c.arg) : c.name;
        case Op::feed_cut:
            return "GS V " + std::to_string(c.arg) + " " + std::to_string(c.arg2);
        case Op::qr_model:
            // The model is sent as a character, so 0x32 is shown as 2; an absent one is shown as
            // -1.
            return "QR model " + std::to_string(c.arg < 0 ? -1 : c.arg - 0x30);
        case Op::qr_size:
            return "QR size " + std::to_string(c.arg);
        case Op::qr_ec:
            return "QR ec " + hex(c.arg < 0 ? 0 : c.arg);
        case Op::qr_store:
            return "QR store " + std::to_string(c.data.size()) + ": '" + printable(c.data) + "'";
        case Op::qr_print:
            return "QR print";
        case Op::raster:
            // Shows the width in dots and the bytes really present: 48 bytes by 24 rows reads
            // "384x24 (1152 bytes)", with a smaller byte count when the image was cut off.
            return "GS v 0 " + std::to_string(c.arg * 8) + "x" + std::to_string(c.arg2) +
                   (c.name.empty() ? "" : " " + c.name) + " (" + std::to_string(c.data.size()) +
                   " bytes)";
        case Op::kanji_on:
            return "FS &";
        case Op::kanji_off:
            return "FS .";
        case Op::skipped:
            return c.name;
        case Op::unknown:
            return "?? " + hex(c.arg);
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new Op gets no case.
    return "?? " + hex(c.arg);
}

std::vector<std::string> decode_escpos(std::string_view bytes) {
    std::vector<std::string> out;
    for_each_escpos(bytes, [&out](const EscposCommand& c) {
        out.push_back(describe(c));
        return true;
    });
    return out;
}

// The same lines as decode_escpos in one string, each ended by a line feed, the last one too; an
// empty stream gives an empty string.
std::string describe_escpos(std::string_view bytes) {
    std::string out;
    for_each_escpos(bytes, [&out](const EscposCommand& c) {
        out += describe(c);
        out += '\n';
        return true;
    });
    return out;
}

}  // namespace agent::escpos
