#include "receipt/receipt_renderer.h"
#include "ticket_picture.h"

#include <exception>

namespace agent::diagnosis {

TicketPicture ticket_picture(std::string_view escpos) {
    try {
        const receipt::Receipt drawn = receipt::render_receipt(escpos);
        return {receipt::png_bytes(drawn.image, receipt::DOTS_PER_INCH), {}};
    } catch (const std::exception& e) {
        // The font or the code tables could not be loaded: the bytes are still in the bundle.
        return {{}, std::string("o desenho do ticket falhou: ") + e.what()};
    }
}

}  // namespace agent::diagnosis
