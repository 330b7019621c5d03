// A monospaced outline font rendered into the fixed character cells of a receipt printer (12 x 24
// dots for font A, 9 x 17 for font B), one bit per dot, as the print head draws them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace agent::receipt {

struct GlyphCell {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> ink;  // row by row, 1 = a printed dot
    bool at(int x, int y) const { return ink[static_cast<std::size_t>(y * width + x)] != 0; }
};

class BitmapFont {
public:
    // Throws std::runtime_error when the file cannot be loaded as a scalable font.
    BitmapFont(const std::string& file, int cell_width, int cell_height);
    ~BitmapFont();
    BitmapFont(const BitmapFont&) = delete;
    BitmapFont& operator=(const BitmapFont&) = delete;

    int cell_width() const { return width_; }
    int cell_height() const { return height_; }

    // The cell of a character; a character the font has no glyph for is an outlined box.
    const GlyphCell& glyph(char32_t c);

private:
    struct Face;
    std::unique_ptr<Face> face_;
    int width_;
    int height_;
    int baseline_ = 0;
    std::unordered_map<char32_t, GlyphCell> cache_;
};

// The file of the monospaced font the receipts are drawn with, found through fontconfig: "DejaVu
// Sans Mono" (Debian's fonts-dejavu-core), else the system's "monospace". Throws
// std::runtime_error when no monospaced font is installed.
std::string find_monospaced_font();

}  // namespace agent::receipt
