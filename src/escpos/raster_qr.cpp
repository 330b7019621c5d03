/*
 * Builds byte strings for a printer and sends nothing itself. One function frames a native QR
 * command; the other has libqrencode encode the data, scales the modules into a packed one-bit
 * bitmap in memory, then slices that bitmap into images printed one below the other.
 */
#include "raster_qr.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace agent::escpos {

std::string qr_command(int fn, std::string_view params) {
    const std::size_t len = params.size() + 2;  // cn and fn
    std::string out = "\x1d(k";
    // Low byte first: three bytes of `params` make `len` 5, sent as 05 00.
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>((len >> 8) & 0xFF);
    out += '\x31';
    out += static_cast<char>(fn);
    out.append(params);
    return out;
}

std::string raster_qr_bytes(std::string_view data, int module, int paper_dots, int band_rows) {
    if (module < 1 || paper_dots < 8 || band_rows < 1) {
        throw std::invalid_argument("parâmetros de QR em imagem inválidos");
    }
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(data.size()),
                          reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (code == nullptr) {
        throw std::invalid_argument("dados demais para um QR code");
    }
    const int modules = code->width;
    // On 384 dots a symbol of 57 modules gets at most 384 / 57 = 6 dots per module, so a requested
    // 8 becomes 6. A result of 0 means that not even one dot per module fits.
    module = std::min(module, paper_dots / modules);
    if (module < 1) {
        throw std::invalid_argument("QR code mais largo que o papel");
    }
    const int size = modules * module;
    const int row_bytes = paper_dots / 8;
    // The same place a centred native symbol takes.
    const int left = (row_bytes * 8 - size) / 2;

    std::vector<std::uint8_t> rows(static_cast<std::size_t>(row_bytes) * size, 0);
    for (int y = 0; y < size; ++y) {
        const unsigned char* source =
            code->data + static_cast<std::ptrdiff_t>(y / module) * modules;
        std::uint8_t* row = rows.data() + static_cast<std::ptrdiff_t>(y) * row_bytes;
        for (int x = 0; x < size; ++x) {
            if ((source[x / module] & 1) != 0) {
                const int dot = left + x;
                // The leftmost dot is the highest bit: dot 21 sets 0x80 >> 5 = 0x04 in byte 2.
                row[dot / 8] |= static_cast<std::uint8_t>(0x80 >> (dot % 8));
            }
        }
    }

    std::string out;
    // 342 rows in bands of 100 give heights of 100, 100, 100 and 42.
    for (int top = 0; top < size; top += band_rows) {
        const int height = std::min(band_rows, size - top);
        out += "\x1d\x76\x30";
        // Added as a single char, because a NUL inside the literal above would end the string
        // there.
        out += '\0';
        out += static_cast<char>(row_bytes & 0xFF);
        out += static_cast<char>((row_bytes >> 8) & 0xFF);
        out += static_cast<char>(height & 0xFF);
        out += static_cast<char>((height >> 8) & 0xFF);
        out.append(reinterpret_cast<const char*>(rows.data()) +
                       static_cast<std::ptrdiff_t>(top) * row_bytes,
                   static_cast<std::size_t>(height) * row_bytes);
    }
    return out;
}

}  // namespace agent::escpos
