// The test ticket's picture for the support bundle: its ESC/POS bytes drawn as the printer prints
// them. The Linux build draws it with the receipt renderer; the Windows build has no renderer
// (FreeType, fontconfig, libqrencode and the font are not shipped with it) and says so.
#pragma once

#include <string>
#include <string_view>

namespace agent::diagnosis {

struct TicketPicture {
    std::string png;      // the PNG file's bytes; empty when there is none
    std::string missing;  // why there is none (Portuguese, for the bundle's note)
};

TicketPicture ticket_picture(std::string_view escpos);

}  // namespace agent::diagnosis
