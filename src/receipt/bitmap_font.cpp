/*
 * Turns a scalable font into one-bit glyph cells of a fixed size using FreeType, and finds a
 * suitable font file through fontconfig. The constructor opens the face, chooses a pixel size that
 * fits the cell and fixes the baseline. Each glyph lookup then relies on that size and baseline,
 * rendering a character on first use and answering later requests from the cache. The cache is
 * filled without a lock, so threads sharing one font must synchronise their calls.
 */
#include "bitmap_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace agent::receipt {

struct BitmapFont::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // The face goes before the library that owns it. Either pointer may still be null, because
    // this also runs when the BitmapFont constructor throws halfway.
    ~Face() {
        if (face != nullptr) {
            FT_Done_Face(face);
        }
        if (library != nullptr) {
            FT_Done_FreeType(library);
        }
    }
};

BitmapFont::BitmapFont(const std::string& file, int cell_width, int cell_height)
    : face_(std::make_unique<Face>()), width_(cell_width), height_(cell_height) {
    if (FT_Init_FreeType(&face_->library) != 0) {
        throw std::runtime_error("FreeType could not be initialised");
    }
    // The scalable test reads the face, so it must stay behind the load check that short-circuits
    // it.
    if (FT_New_Face(face_->library, file.c_str(), 0, &face_->face) != 0 ||
        !FT_IS_SCALABLE(face_->face)) {
        throw std::runtime_error("cannot load the font " + file);
    }
    FT_Face f = face_->face;
    // The pixel size whose advance fills the cell's width; the outline's ascent and descent are
    // then centred in the cell's height.
    FT_UInt advance_units = 0;
    // Unscaled loading gives the advance in font units, so no pixel size has to be set yet.
    // Without a usable 'M', half an em stands in and also keeps the division below from dividing
    // by zero.
    if (FT_Load_Char(f, 'M', FT_LOAD_NO_SCALE) == 0) {
        advance_units = static_cast<FT_UInt>(f->glyph->advance.x);
    }
    if (advance_units == 0) {
        advance_units = static_cast<FT_UInt>(f->units_per_EM) / 2;
    }
    const double em = static_cast<double>(f->units_per_EM);
    // With 2048 units per em and an advance of 1233, a 12-dot cell gives 12 * 2048 / 1233 = 19.9,
    // so 20 pixels.
    int px = static_cast<int>(std::lround(cell_width * em / advance_units));
    const double extent = (f->ascender - f->descender) / em;
    // The height can only lower the size. The extra half dot tolerates a slight overshoot: at an
    // extent of 1.164, a 17-dot cell allows 15 pixels rather than 14.
    px = std::min(px, static_cast<int>(std::floor((cell_height + 0.5) / extent)));
    px = std::max(px, 4);
    if (FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(px)) != 0) {
        throw std::runtime_error("cannot size the font " + file);
    }
    const double ascent = f->ascender / em * px;
    const double descent = -f->descender / em * px;
    // Half the spare height plus the ascent, counted down from the cell's top: height 24, ascent
    // 18.6 and descent 4.7 put the baseline at row 19.
    baseline_ = static_cast<int>(std::lround((cell_height + ascent - descent) / 2.0));
}

// Defaulted here, where Face is complete; unique_ptr cannot delete the type the header only
// declares.
BitmapFont::~BitmapFont() = default;

const GlyphCell& BitmapFont::glyph(char32_t c) {
    const auto cached = cache_.find(c);
    if (cached != cache_.end()) {
        return cached->second;
    }
    GlyphCell cell{width_, height_,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(width_) *
                                             static_cast<std::size_t>(height_))};
    FT_Face f = face_->face;
    // Space skips the lookup and is tested before the index, so its 0 leaves a blank cell instead
    // of the missing-glyph box.
    const FT_UInt index = c == U' ' ? 0 : FT_Get_Char_Index(f, c);
    if (c == U' ') {
        // A blank cell.
    } else if (index == 0 || FT_Load_Glyph(f, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0 ||
               f->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_MONO) {
        // No glyph: an outlined box inside the cell.
        for (int y = 3; y < height_ - 3; ++y) {
            for (int x = 1; x < width_ - 1; ++x) {
                const bool edge = y == 3 || y == height_ - 4 || x == 1 || x == width_ - 2;
                cell.ink[static_cast<std::size_t>(y * width_ + x)] = edge ? 1 : 0;
            }
        }
    } else {
        const FT_Bitmap& bm = f->glyph->bitmap;
        const int left = f->glyph->bitmap_left;
        const int top = baseline_ - f->glyph->bitmap_top;
        for (unsigned row = 0; row < bm.rows; ++row) {
            const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
            const int y = top + static_cast<int>(row);
            // Dots outside the cell are dropped; an x past the width would otherwise land in the
            // next row of ink.
            if (y < 0 || y >= height_) {
                continue;
            }
            for (unsigned col = 0; col < bm.width; ++col) {
                const int x = left + static_cast<int>(col);
                if (x < 0 || x >= width_) {
                    continue;
                }
                // Mono bitmaps pack eight dots to a byte, leftmost in the highest bit: column 10
                // is byte 1, mask 0x20.
                if ((src[col / 8] & (0x80 >> (col % 8))) != 0) {
                    cell.ink[static_cast<std::size_t>(y * width_ + x)] = 1;
                }
            }
        }
    }
    // Unordered_map keeps its elements in place when it rehashes, so returned references stay
    // valid while the font lives.
    return cache_.emplace(c, std::move(cell)).first->second;
}

std::string find_monospaced_font() {
    if (FcInit() == FcFalse) {
        throw std::runtime_error("fontconfig could not be initialised");
    }
    for (const char* name : {"DejaVu Sans Mono", "monospace"}) {
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name));
        FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcPatternDestroy(pattern);
        std::string file;
        int spacing = 0;
        FcChar8* path = nullptr;
        // Fontconfig answers with the closest font it has, even a proportional one, so the match
        // must itself report mono spacing. The path belongs to the match and is copied before that
        // is destroyed.
        if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
            FcPatternGetInteger(match, FC_SPACING, 0, &spacing) == FcResultMatch &&
            spacing == FC_MONO) {
            file = reinterpret_cast<const char*>(path);
        }
        if (match != nullptr) {
            FcPatternDestroy(match);
        }
        if (!file.empty()) {
            FcFini();  // the lookup is done once; fontconfig's caches go with it
            return file;
        }
    }
    FcFini();
    throw std::runtime_error(
        "no monospaced font found: install fonts-dejavu-core or name a font file");
}

}  // namespace agent::receipt
