/*
 * Packs a Bitmap of printed dots into a one-bit greyscale PNG held in memory, and can store it as
 * a file. The rows are packed to bits, deflated as one zlib stream and wrapped in chunks that each
 * carry a length and a CRC. The chunk order matters: IHDR comes first, pHYs goes before IDAT, and
 * IEND closes the stream.
 */
#include "png.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <zlib.h>

namespace agent::receipt {

namespace {

void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xFF);
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// The CRC covers the type and the data but not the length. `type` must point to at least four
// characters.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

}  // namespace

std::string png_bytes(const Bitmap& image, int dots_per_inch) {
    if (image.width <= 0 || image.height <= 0) {
        throw std::runtime_error("empty image");
    }
    // Rounded up to whole bytes: 576 dots take 72 bytes, 10 dots take 2.
    const std::size_t stride = (static_cast<std::size_t>(image.width) + 7) / 8;
    // Each row: filter type 0, then the packed bits; a 0 bit is black in a greyscale PNG.
    std::string raw;
    raw.reserve((stride + 1) * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        raw += '\0';
        for (std::size_t b = 0; b < stride; ++b) {
            // Starts white and clears a bit per printed dot. Past the right edge at() returns
            // false, so the padding bits stay white.
            unsigned char byte = 0xFF;
            for (int bit = 0; bit < 8; ++bit) {
                const int x = static_cast<int>(b * 8) + bit;
                if (image.at(x, y)) {
                    byte = static_cast<unsigned char>(byte & ~(0x80 >> bit));
                }
            }
            raw += static_cast<char>(byte);
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("PNG compression failed");
    }
    // compress2 has replaced the upper bound with the real length.
    packed.resize(packed_size);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, static_cast<std::uint32_t>(image.width));
    put32(header, static_cast<std::uint32_t>(image.height));
    // The explicit length keeps the zero bytes, which would otherwise end the literal.
    header += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, greyscale, deflate, no filter, no
                                                       // interlace
    chunk(out, "IHDR", header);
    std::string physical;
    // 203 dots per inch become 7992 dots per metre.
    const auto per_metre = static_cast<std::uint32_t>(std::lround(dots_per_inch / 0.0254));
    put32(physical, per_metre);
    put32(physical, per_metre);
    physical += '\x01';  // the unit is the metre
    chunk(out, "pHYs", physical);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

void write_png(const Bitmap& image, int dots_per_inch, const std::filesystem::path& path) {
    const std::string bytes = png_bytes(image, dots_per_inch);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a late write error also shows in the stream state.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace agent::receipt
