/*
 * Replays decoded ESC/POS commands against a model of the printer and draws the result into a
 * growing bitmap. Text collects in a line buffer with the style each character had on arrival; a
 * line end, a feed, a cut, a QR code, an image or a full line prints that buffer at the current
 * vertical position and moves down. Each printed item is also recorded with its coordinates in the
 * Receipt. Once the paper or the overprint allowance runs out, full_ is set, is never cleared, and
 * stops the replay.
 */
#include "receipt_renderer.h"

#include "bitmap_font.h"
#include "code_tables.h"
#include "escpos/decoder.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace agent::receipt {

// Runs join without separators, because blanks, including those from a tab, are characters of the
// runs themselves.
std::string PrintedLine::text() const {
    std::string out;
    for (const TextRun& run : runs) {
        out += run.text;
    }
    return out;
}

namespace {

using escpos::EscposCommand;
using escpos::for_each_escpos;
using escpos::Op;

struct Style {
    int width = 1;
    int height = 1;
    bool bold = false;
    bool double_strike = false;
    bool italic = false;
    int underline = 0;
    bool font_b = false;

    // Bold and double strike look the same on paper, so switching from one to the other does not
    // start a new run.
    bool same_look(const Style& o) const {
        return width == o.width && height == o.height && emphasised() == o.emphasised() &&
               italic == o.italic && underline == o.underline && font_b == o.font_b;
    }
    bool emphasised() const { return bold || double_strike; }
};

// A buffered character. x counts from the start of the line; the alignment offset is added only
// when the line prints, as the line's full width is not known before.
struct Pending {
    char32_t c;
    int x;
    int w;
    int h;
    Style style;
};

// What a double-byte character prints as: the font has no Chinese characters.
constexpr char32_t DOUBLE_BYTE_CHARACTER = U'\uFFFD';

// Parameters that accept both n and the digit "n" (0 and 0x30, 1 and 0x31, ...).
int digit(int n) {
    return n >= 0x30 ? n - 0x30 : n;
}

class Renderer {
public:
    // options_ is declared before the fonts and paper_, so it is ready when they and reset() read
    // it. The paper is held between 64 and 576 dots.
    explicit Renderer(const RenderOptions& options)
        : options_(options),
          font_a_(font_file(options), FONT_A_WIDTH, FONT_A_HEIGHT),
          font_b_(font_file(options), FONT_B_WIDTH, FONT_B_HEIGHT),
          paper_(std::clamp(options.paper_dots, 64, PAPER_DOTS)) {
        receipt_.image.width = paper_;
        reset();
    }

    // Can run only once per object: the receipt is moved out at the end, and full_ and the
    // overprint count are not set back.
    Receipt run(std::string_view bytes) {
        y_ = TOP_MARGIN;
        content_end_ = y_;
        for_each_escpos(bytes, [this](const EscposCommand& c) {
            apply(c);
            // Returning false ends the walk through the stream as soon as drawing has stopped.
            return !full_;
        });
        if (!pending_.empty() && !full_) {
            print_line(0);  // text without a line end still shows
        }
        // A last line printed with advance 0 does not move content_end_, so drawn_bottom_ keeps
        // its dots in the picture. The 1 gives an empty stream a one-row image, which png_bytes
        // accepts.
        const int height = std::max({content_end_, drawn_bottom_, 1});
        grow(height);
        receipt_.image.height = height;
        receipt_.image.ink.resize(static_cast<std::size_t>(paper_) *
                                  static_cast<std::size_t>(height));
        return std::move(receipt_);
    }

private:
    static std::string font_file(const RenderOptions& options) {
        if (!options.font_file.empty()) {
            return options.font_file;
        }
        // The font search runs once per process, and only when a renderer is given no font file.
        static const std::string found = find_monospaced_font();
        return found;
    }

    // Sets the state of power-on and ESC @. Buffered text without a line end is dropped. The paper
    // position and the QR size, level and stored data are left as they are.
    void reset() {
        style_ = Style{};
        align_ = Align::left;
        spacing_ = DEFAULT_LINE_SPACING;
        pending_.clear();
        line_x_ = 0;
        kanji_ = options_.kanji_at_init;
        lead_byte_ = false;
        const CodeTable* table = find_code_table(options_.code_table);
        decoder_ = table != nullptr ? &code_page_decoder(table->encoding) : nullptr;
    }

    // Lists a command up to the limit and only counts it after that, so a long stream of unknown
    // bytes cannot make the list grow without end.
    void note(const EscposCommand& c, const std::string& why = {}) {
        if (receipt_.skipped.size() >= MAX_LISTED_SKIPS) {
            ++receipt_.more_skipped;
            return;
        }
        std::string entry = "at " + std::to_string(c.offset) + ": " + escpos::describe(c);
        if (!why.empty()) {
            entry += " (" + why + ")";
        }
        receipt_.skipped.push_back(std::move(entry));
    }

    void apply(const EscposCommand& c) {
        switch (c.op) {
            case Op::text:
                for (const char byte : c.data) {
                    // The walk through the stream checks full_ only between commands, so a long
                    // text has to check it for itself.
                    if (full_) {
                        break;  // the rest of the text has no paper left
                    }
                    const auto b = static_cast<unsigned char>(byte);
                    // In double-byte mode the bytes C4 41 print one replacement character, and the
                    // 41 is swallowed although it is ASCII. The flag is a member so that a pair
                    // split over two text commands still counts as one character.
                    if (lead_byte_) {
                        lead_byte_ = false;  // the second byte of a double-byte character
                    } else if (kanji_ && b >= 0x80) {
                        lead_byte_ = true;
                        put(DOUBLE_BYTE_CHARACTER);
                    } else {
                        // Without a decoder only ASCII is readable; an upper byte becomes U+0000
                        // but still takes up a cell.
                        put(decoder_ != nullptr ? decoder_->decode(b) : (b < 0x80 ? b : 0));
                    }
                }
                break;
            case Op::cr_lf:
            case Op::lf:
                print_line(-1);
                break;
            case Op::cr:
                break;  // the line end is the LF
            case Op::tab:
                tab();
                break;
            case Op::init:
                reset();
                break;
            case Op::italic_on:
                style_.italic = true;
                break;
            case Op::italic_off:
                style_.italic = false;
                break;
            case Op::align:
                if (digit(c.arg) < 0 || digit(c.arg) > 2) {
                    note(c, "unknown alignment");
                } else if (!pending_.empty()) {
                    note(c, "not at the beginning of a line: ignored");
                } else {
                    align_ = static_cast<Align>(digit(c.arg));
                }
                break;
            case Op::bold:
                style_.bold = (c.arg & 1) != 0;
                break;
            case Op::double_strike:
                style_.double_strike = (c.arg & 1) != 0;
                break;
            case Op::underline:
                if (digit(c.arg) < 0 || digit(c.arg) > 2) {
                    note(c, "unknown underline");
                } else {
                    style_.underline = digit(c.arg);
                }
                break;
            case Op::font:
                if (digit(c.arg) == 0 || digit(c.arg) == 1) {
                    style_.font_b = digit(c.arg) == 1;
                } else {
                    note(c, "font not drawn");
                }
                break;
            case Op::code_table:
                if (const CodeTable* table = find_code_table(c.arg)) {
                    decoder_ = &code_page_decoder(table->encoding);
                } else {
                    note(c, "code table not in our printer profiles");
                }
                break;
            case Op::print_mode:
                // Sets all of these attributes at once, so a clear bit switches its attribute off:
                // 0x30 gives double width and height and ends bold and underline. Italic and
                // double strike are not touched.
                style_.font_b = (c.arg & 0x01) != 0;
                style_.bold = (c.arg & 0x08) != 0;
                style_.height = (c.arg & 0x10) != 0 ? 2 : 1;
                style_.width = (c.arg & 0x20) != 0 ? 2 : 1;
                style_.underline = (c.arg & 0x80) != 0 ? 1 : 0;
                break;
            case Op::char_size:
                // The high half holds the width minus one and the low half the height minus one:
                // 0x11 is double both ways, 0x70 is eight times as wide at normal height. A half
                // above 7 leaves the size unchanged.
                if (((c.arg >> 4) & 0x0F) > 7 || (c.arg & 0x0F) > 7) {
                    note(c, "size out of range");
                } else {
                    style_.width = ((c.arg >> 4) & 0x0F) + 1;
                    style_.height = (c.arg & 0x0F) + 1;
                }
                break;
            case Op::line_spacing:
                spacing_ = c.arg;
                break;
            case Op::default_line_spacing:
                spacing_ = DEFAULT_LINE_SPACING;
                break;
            case Op::feed_dots:
                print_line(c.arg);
                break;
            case Op::feed_lines:
                print_line(-1);
                // Printing the buffer already counts as the first line. With 3 lines, spacing 30
                // and normal text the paper moves 30 + 60 = 90 dots. The max keeps an argument of
                // 0 from moving it back up.
                feed(std::max(c.arg - 1, 0) * spacing_);
                break;
            case Op::cut:
                // Here a set low bit means partial, while in feed_cut below a clear one does.
                cut(0, (c.arg & 1) != 0 || !c.name.empty());
                break;
            case Op::feed_cut:
                cut(c.arg2, (c.arg & 1) == 0);  // 0x41 full, 0x42 partial
                break;
            case Op::qr_model:
                if (c.arg != 0x32) {
                    note(c, "drawn as model 2");
                }
                break;
            case Op::qr_size:
                if (c.arg < 1 || c.arg > 16) {
                    note(c, "module size out of range");
                } else {
                    // The module size is applied only while drawing, so changing it keeps the
                    // encoded symbol.
                    qr_module_ = c.arg;
                }
                break;
            case Op::qr_ec:
                if (digit(c.arg) < 0 || digit(c.arg) > 3) {
                    note(c, "unknown error correction");
                } else if (qr_level_ != digit(c.arg)) {
                    qr_level_ = digit(c.arg);
                    qr_encoded_ = false;
                }
                break;
            case Op::qr_store:
                qr_data_ = std::string(c.data);
                qr_encoded_ = false;
                break;
            case Op::qr_print:
                print_qr(c);
                break;
            case Op::raster:
                if (!c.name.empty()) {
                    note(c, "drawn at normal size");
                }
                print_raster(c);
                break;
            case Op::kanji_on:
                kanji_ = true;
                break;
            case Op::kanji_off:
                kanji_ = false;
                // Forgets a half-read pair, so that the next byte is not swallowed.
                lead_byte_ = false;
                break;
            case Op::skipped:
            case Op::unknown:
                note(c);
                break;
        }
    }

    BitmapFont& font(const Style& s) { return s.font_b ? font_b_ : font_a_; }

    // Adds a character to the line buffer, printing the buffer first when the character does not
    // fit. Paper of 576 dots holds 48 characters of font A, so the 49th starts a new line.
    void put(char32_t c) {
        const int w = font(style_).cell_width() * style_.width;
        const int h = font(style_).cell_height() * style_.height;
        // A character wider than the paper itself goes on an empty line and is clipped by fill,
        // since wrapping could not make it fit.
        if (line_x_ + w > paper_ && !pending_.empty()) {
            ++receipt_.printer_wrapped;
            print_line(-1);  // the line is full: the printer prints it and goes on
        }
        if (pending_.empty()) {
            // Fixed with the first character, for the whole line.
            line_align_ = align_;
        }
        pending_.push_back({c, line_x_, w, h, style_});
        line_x_ += w;
    }

    void tab() {
        // Tab stops every 8 characters of the current size.
        const int step = 8 * font(style_).cell_width() * style_.width;
        // The next stop lies strictly to the right: at 36 dots in font A the step is 96, so five
        // blanks lead to 96, and a tab at 96 goes on to 192. A stop beyond the paper is ignored.
        // The blanks go through put and so carry the current style, underline included.
        const int next = (line_x_ / step + 1) * step;
        if (next <= paper_) {
            while (line_x_ < next && !full_) {
                put(U' ');
            }
        }
    }

    // Prints the line buffer and advances by `advance` dots, or with -1 by the line spacing or
    // the tallest character, whichever is more. An empty buffer only feeds.
    void print_line(int advance) {
        if (pending_.empty()) {
            feed(advance < 0 ? spacing_ : advance);
            return;
        }
        int tallest = 0;
        for (const Pending& p : pending_) {
            tallest = std::max(tallest, p.h);
        }
        // room goes first, so a line that finds no paper is not counted as ink. The buffer is
        // emptied on failure too.
        if (!room(y_ + tallest) || !ink(tallest)) {
            pending_.clear();
            line_x_ = 0;
            return;
        }
        const int used = line_x_;
        const int x0 = line_align_ == Align::center  ? (paper_ - used) / 2
                       : line_align_ == Align::right ? paper_ - used
                                                     : 0;
        PrintedLine line;
        line.top = y_;
        line.bottom = y_ + tallest;
        line.align = line_align_;
        for (const Pending& p : pending_) {
            // Characters stand on a common bottom edge: next to a 48-dot character a 24-dot one
            // starts 24 dots lower.
            const int top = y_ + tallest - p.h;
            draw_char(p, x0 + p.x, top);
            // Neighbours of the same look extend one run. Their cells are equally high, so the
            // run's top and bottom hold for all of them, and only its right edge moves.
            if (line.runs.empty() || !same(line.runs.back(), p.style)) {
                TextRun run;
                run.left = x0 + p.x;
                run.top = top;
                run.bottom = top + p.h;
                run.width = p.style.width;
                run.height = p.style.height;
                run.bold = p.style.emphasised();
                run.italic = p.style.italic;
                run.underline = p.style.underline;
                run.font_b = p.style.font_b;
                line.runs.push_back(run);
            }
            TextRun& run = line.runs.back();
            run.text += to_utf8(p.c);
            run.right = x0 + p.x + p.w;
        }
        receipt_.lines.push_back(std::move(line));
        pending_.clear();
        line_x_ = 0;
        // At spacing 30, normal text of 24 dots advances 30 and double height advances 48, so
        // lines do not overlap. An explicit advance is taken as it is; with 0 the next line prints
        // over this one.
        feed(advance < 0 ? std::max(spacing_, tallest) : advance);
    }

    // A run keeps emphasis in `bold` alone, and same_look compares emphasis as a whole, so a
    // double-struck run still matches its style.
    static bool same(const TextRun& run, const Style& s) {
        Style r;
        r.width = run.width;
        r.height = run.height;
        r.bold = run.bold;
        r.italic = run.italic;
        r.underline = run.underline;
        r.font_b = run.font_b;
        return r.same_look(s);
    }

    // Moves content_end_ along with y_, so that blank paper fed at the end is part of the picture.
    // A feed that does not fit moves nothing and ends the drawing.
    void feed(int dots) {
        if (room(y_ + dots)) {
            y_ += dots;
            content_end_ = y_;
        }
    }

    // False, once, when `bottom` lies beyond the paper we draw; rendering stops there.
    bool room(int bottom) {
        if (bottom <= options_.max_height) {
            return true;
        }
        if (!full_) {
            // Added directly and not through note, so the reason for stopping is listed even when
            // the list is full.
            receipt_.skipped.push_back("the receipt is longer than " +
                                       std::to_string(options_.max_height) +
                                       " dots: the rest is not drawn");
        }
        full_ = true;
        return false;
    }

    // False, once, when the lines drawn so far, counted by their height wherever they stand,
    // would pass OVERPRINT_FACTOR lengths of the paper: a stream that prints over itself in place
    // stops there as a long one does at the end of the paper.
    bool ink(int rows) {
        inked_ += rows;
        // With the default height the allowance is 120000 rows, or 5000 lines of 24 dots on one
        // spot. The product is formed in long long so that a large max_height does not overflow
        // int.
        if (inked_ <= static_cast<long long>(options_.max_height) * OVERPRINT_FACTOR) {
            return true;
        }
        if (!full_) {
            receipt_.skipped.push_back("the receipt prints over itself more than " +
                                       std::to_string(OVERPRINT_FACTOR) +
                                       " times its longest paper: the rest is not drawn");
        }
        full_ = true;
        return false;
    }

    // The width is fixed and the rows lie one after another, so adding rows at the end leaves the
    // dots already drawn in place.
    void grow(int bottom) {
        if (bottom > receipt_.image.height) {
            receipt_.image.height = bottom;
            receipt_.image.ink.resize(static_cast<std::size_t>(paper_) *
                                      static_cast<std::size_t>(bottom));
        }
        drawn_bottom_ = std::max(drawn_bottom_, bottom);
    }

    // Inks a rectangle, clipped at the sides of the paper, and lengthens the picture as needed.
    // Callers may therefore pass an x outside the paper.
    void fill(int x, int y, int w, int h) {
        // The right edge is worked out before x is clamped: x = -8 with a width of 16 must end at
        // 8, not at 16.
        const int x1 = std::clamp(x + w, 0, paper_);
        x = std::clamp(x, 0, paper_);
        if (x1 <= x || h <= 0) {
            return;
        }
        grow(y + h);
        for (int row = std::max(y, 0); row < y + h; ++row) {
            // Taken after grow, which may move the ink buffer to new memory.
            auto* line = receipt_.image.ink.data() + static_cast<std::ptrdiff_t>(row) * paper_;
            std::fill(line + x, line + x1, std::uint8_t{1});
        }
    }

    void draw_char(const Pending& p, int x, int top) {
        const GlyphCell& glyph = font(p.style).glyph(p.c);
        const int cw = glyph.width;
        const int ch = glyph.height;
        for (int by = 0; by < ch; ++by) {
            // Italic leans the cell: the top rows move right by up to a quarter of the width.
            const int lean = p.style.italic ? (ch - 1 - by) * (cw / 4) / (ch - 1) : 0;
            for (int bx = 0; bx < cw; ++bx) {
                const int sx = bx - lean;
                bool ink = sx >= 0 && glyph.at(sx, by);
                // Emphasis strikes every dot twice, the second time one dot to the right.
                if (!ink && p.style.emphasised() && sx >= 1) {
                    ink = glyph.at(sx - 1, by);
                }
                if (ink) {
                    // One glyph dot becomes a block as large as the size multipliers.
                    fill(x + bx * p.style.width, top + by * p.style.height, p.style.width,
                         p.style.height);
                }
            }
        }
        if (p.style.underline > 0) {
            // Lies in the lowest rows of the cell and spans its full width, so it runs unbroken
            // from one character to the next. Its thickness does not grow with the character size.
            fill(x, top + p.h - p.style.underline, p.w, p.style.underline);
        }
    }

    // Prints the stored symbol below any buffered text. That text comes out first even when the
    // symbol itself is then refused.
    void print_qr(const EscposCommand& c) {
        if (!pending_.empty()) {
            print_line(-1);
        }
        if (!options_.native_qr) {
            note(c, "this printer has no QR commands: nothing printed");
            return;
        }
        if (qr_data_.empty()) {
            note(c, "no data stored: nothing printed");
            return;
        }
        static constexpr QRecLevel LEVELS[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q,
                                               QR_ECLEVEL_H};
        static constexpr char LEVEL_NAMES[] = {'L', 'M', 'Q', 'H'};
        // The symbol is encoded once per stored data and level, however often it is printed.
        if (!qr_encoded_) {
            qr_code_.reset(QRcode_encodeData(
                static_cast<int>(qr_data_.size()),
                reinterpret_cast<const unsigned char*>(qr_data_.data()), 0, LEVELS[qr_level_]));
            // Set even when encoding failed, so data that does not fit is not encoded again at
            // each print command.
            qr_encoded_ = true;
        }
        const QRcode* code = qr_code_.get();
        if (code == nullptr) {
            note(c, "the data does not fit a QR code: nothing printed");
            return;
        }
        // A symbol of 21 modules at the power-on size of 3 takes 63 dots.
        const int size = code->width * qr_module_;
        if (size > paper_) {
            note(c, "a symbol of " + std::to_string(size) +
                        " dots is wider than the paper: nothing printed");
            return;
        }
        if (!room(y_ + size) || !ink(size)) {
            return;
        }
        const int x0 = align_ == Align::center  ? (paper_ - size) / 2
                       : align_ == Align::right ? paper_ - size
                                                : 0;
        grow(y_ + size);
        for (int j = 0; j < code->width; ++j) {
            for (int i = 0; i < code->width; ++i) {
                // libqrencode keeps the colour of a module in the lowest bit; the other bits
                // describe its role.
                if ((code->data[j * code->width + i] & 1) != 0) {
                    fill(x0 + i * qr_module_, y_ + j * qr_module_, qr_module_, qr_module_);
                }
            }
        }
        receipt_.qr_codes.push_back({qr_data_, x0, y_, size, qr_module_, LEVEL_NAMES[qr_level_]});
        // Moves down by exactly the symbol's height, without line spacing.
        y_ += size;
        content_end_ = y_;
    }

    // A raster image: its rows of dots, 8 to a byte, most significant bit leftmost.
    void print_raster(const EscposCommand& c) {
        if (!pending_.empty()) {
            print_line(-1);
        }
        const int row_bytes = c.arg;
        // Bytes that do not fill a last row are not drawn: 100 bytes at 48 a row give 2 rows. A
        // width of 0 gives no rows and avoids the division.
        const int rows = row_bytes > 0 ? static_cast<int>(c.data.size()) / row_bytes : 0;
        if (rows == 0 || !room(y_ + rows) || !ink(rows)) {
            return;
        }
        const int width = row_bytes * 8;
        // Negative for a centred or right-aligned image wider than the paper: 640 dots centred on
        // 576 start at -32, and fill clips both sides. The recorded box keeps the full size.
        const int x0 = align_ == Align::center  ? (paper_ - width) / 2
                       : align_ == Align::right ? paper_ - width
                                                : 0;
        grow(y_ + rows);
        for (int j = 0; j < rows; ++j) {
            for (int k = 0; k < row_bytes; ++k) {
                const auto byte = static_cast<unsigned char>(
                    c.data[static_cast<std::size_t>(j) * row_bytes + static_cast<std::size_t>(k)]);
                for (int bit = 0; bit < 8; ++bit) {
                    if ((byte & (0x80 >> bit)) != 0) {
                        fill(x0 + k * 8 + bit, y_ + j, 1, 1);
                    }
                }
            }
        }
        receipt_.images.push_back({x0, y_, width, rows});
        y_ += rows;
        content_end_ = y_;
    }

    // Prints any buffered text, feeds, then draws the cut as a mark two dots high and starts the
    // next piece of paper below it.
    void cut(int feed_dots, bool partial) {
        if (!pending_.empty()) {
            print_line(-1);
        }
        feed(feed_dots);
        // Printing or feeding just above may have used up the paper, and then no cut is recorded.
        if (full_ || !room(y_ + 2)) {
            return;
        }
        // A dashed line across the paper; a partial cut leaves the middle uncut.
        for (int x = 0; x < paper_; x += 16) {
            // On 576 dots the middle runs from 256 to 320, so a partial cut leaves out four of the
            // 36 dashes.
            const bool middle = x >= paper_ / 2 - 32 && x < paper_ / 2 + 32;
            if (!(partial && middle)) {
                fill(x, y_, 8, 2);
            }
        }
        receipt_.cuts.push_back({y_, partial});
        content_end_ = y_ + 2;
        // The margin belongs to the next receipt, so content_end_ leaves it out: a cut at 100 ends
        // the content at 102 and the next line starts at 110. A final cut adds no blank strip
        // below.
        y_ = content_end_ + TOP_MARGIN;
    }

    RenderOptions options_;
    BitmapFont font_a_;
    BitmapFont font_b_;
    int paper_;
    bool kanji_ = false;
    bool lead_byte_ = false;  // the next byte ends a double-byte character
    Receipt receipt_;
    const CodePageDecoder* decoder_ = nullptr;
    Style style_;
    Align align_ = Align::left;
    Align line_align_ = Align::left;
    int spacing_ = DEFAULT_LINE_SPACING;
    std::vector<Pending> pending_;
    int line_x_ = 0;
    int y_ = 0;
    int content_end_ = 0;
    int drawn_bottom_ = 0;
    bool full_ = false;
    int qr_module_ = 3;  // the printers' power-on values
    int qr_level_ = 0;
    std::string qr_data_;
    bool qr_encoded_ = false;  // qr_code_ holds the symbol of qr_data_ at qr_level_
    // Owns the symbol and releases it with the library's own function when it is replaced or the
    // renderer goes away.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr_code_{nullptr, &QRcode_free};
    long long inked_ = 0;
};

}  // namespace

// Each call builds its own Renderer, so no style, stored QR data or paper position passes from one
// stream to the next.
Receipt render_receipt(std::string_view bytes, const RenderOptions& options) {
    return Renderer(options).run(bytes);
}

}  // namespace agent::receipt
