// One-bit PNG files of rendered receipts (black dots on white paper, 203 dots per inch).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace agent::receipt {

// A picture of printed dots, row by row; 1 = a printed dot.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> ink;

    bool at(int x, int y) const {
        return x >= 0 && y >= 0 && x < width && y < height &&
               ink[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x)] != 0;
    }
};

// The bytes of a greyscale PNG of one bit per pixel, with the printer's resolution recorded.
std::string png_bytes(const Bitmap& image, int dots_per_inch);

// Writes png_bytes to `path`; throws std::runtime_error when the file cannot be written.
void write_png(const Bitmap& image, int dots_per_inch, const std::filesystem::path& path);

}  // namespace agent::receipt
