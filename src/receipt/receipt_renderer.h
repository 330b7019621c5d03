// Draws an ESC/POS byte stream as the receipt a printer of our profiles would print: 576 dots
// across (80 mm; fewer for narrower paper) at 203 dots per inch, font A in 12 x 24 dot cells (font
// B 9 x 17) scaled by the character size, emphasis as a double strike, QR codes drawn from the
// stored data. Commands that are not drawn, and bytes that start no known command, are skipped and
// listed, never fatal.
#pragma once

#include "png.h"

#include <string>
#include <string_view>
#include <vector>

namespace agent::receipt {

inline constexpr int PAPER_DOTS = 576;
inline constexpr int DOTS_PER_INCH = 203;
inline constexpr int DEFAULT_LINE_SPACING = 30;  // 3.75 mm, the printers' power-on value
inline constexpr int FONT_A_WIDTH = 12;
inline constexpr int FONT_A_HEIGHT = 24;
inline constexpr int FONT_B_WIDTH = 9;
inline constexpr int FONT_B_HEIGHT = 17;
inline constexpr int TOP_MARGIN = 8;
// The code table of a printer set up for Portuguese: PC860, which the classic layout's bytes
// assume, as it selects none.
inline constexpr int PRINTER_DEFAULT_CODE_TABLE = 3;

enum class Align { left = 0, center = 1, right = 2 };

// Characters of one style printed side by side. Coordinates are dots: [left, right) x [top,
// bottom) is the run's character cells.
struct TextRun {
    std::string text;  // UTF-8
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    int width = 1;  // character size multipliers
    int height = 1;
    bool bold = false;
    bool italic = false;
    int underline = 0;  // dots
    bool font_b = false;
};

struct PrintedLine {
    int top = 0;
    int bottom = 0;
    Align align = Align::left;
    std::vector<TextRun> runs;
    std::string text() const;
};

struct PrintedQr {
    std::string data;  // the stored bytes
    int left = 0;
    int top = 0;
    int size = 0;  // dots across and down
    int module = 0;
    char level = 'L';
};

// A raster image (GS v 0) as printed: its box in dots.
struct PrintedImage {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

struct Cut {
    int y = 0;
    bool partial = false;
};

struct RenderOptions {
    // The ESC t number in force at power-on and after ESC @.
    int code_table = PRINTER_DEFAULT_CODE_TABLE;
    // Dots across the paper: 576 (80 mm), 512, 384 (58 mm); at most PAPER_DOTS.
    int paper_dots = PAPER_DOTS;
    // A printer for the Chinese market: after power-on and ESC @ every byte above 0x7F pairs with
    // the next into one double-byte character, until FS . cancels it.
    bool kanji_at_init = false;
    // False for a printer without QR commands: they print nothing.
    bool native_qr = true;
    // The font file; empty: find_monospaced_font().
    std::string font_file;
    // Paper drawn at most, in dots (about 3.7 m); what follows is listed as skipped. Lines
    // printed over each other (a feed of 0 dots) count their height too, up to
    // OVERPRINT_FACTOR times this.
    int max_height = 30000;
};

// The skipped commands listed one by one; the rest are only counted.
inline constexpr std::size_t MAX_LISTED_SKIPS = 20;
inline constexpr int OVERPRINT_FACTOR = 4;

struct Receipt {
    Bitmap image;
    std::vector<PrintedLine> lines;
    std::vector<PrintedQr> qr_codes;
    std::vector<PrintedImage> images;
    std::vector<Cut> cuts;
    // "at 12: ESC d 3" for each command not drawn and each byte that starts no known command,
    // the first MAX_LISTED_SKIPS of them, and the note where the paper ran out.
    std::vector<std::string> skipped;
    // The skipped commands beyond those listed.
    std::size_t more_skipped = 0;
    // Lines the printer broke because their characters ran past the paper's edge.
    int printer_wrapped = 0;
};

// Throws std::runtime_error only when the font or the code tables cannot be loaded; any byte
// stream renders, in time and memory that grow no faster than the stream (drawing stops where
// the paper ends, a stored QR code is encoded once).
Receipt render_receipt(std::string_view bytes, const RenderOptions& options = {});

}  // namespace agent::receipt
