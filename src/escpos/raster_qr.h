// QR codes for the printer: the framing of its own QR commands, and a QR code as a raster image
// (the symbol those commands would print, drawn here and sent as GS v 0 for printers that have
// no QR commands).
#pragma once

#include <string>
#include <string_view>

namespace agent::escpos {

// One function of the printer's own QR commands: GS ( k, the length of what follows, cn 49 (QR),
// `fn` and its `params`.
std::string qr_command(int fn, std::string_view params);

// The symbol of `data` (byte mode, error correction M, as the native command is sent), each
// module `module` dots square (less when the symbol would not fit `paper_dots`), centred across
// `paper_dots`, as GS v 0 images of at most `band_rows` rows each: a printer with a small receive
// buffer prints a tall image wrongly in one piece. Throws std::invalid_argument when the data
// does not fit a QR code or the symbol does not fit the paper at one dot per module.
std::string raster_qr_bytes(std::string_view data, int module, int paper_dots, int band_rows);

}  // namespace agent::escpos
