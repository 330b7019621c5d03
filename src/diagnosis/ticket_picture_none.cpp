/*
 * Answers every request for a ticket picture with an empty PNG and a Portuguese explanation.
 */
#include "ticket_picture.h"

namespace agent::diagnosis {

TicketPicture ticket_picture(std::string_view) {
    return {{},
            "esta versão não desenha o ticket: o desenho (receipt-preview) existe só no Linux; "
            "ticket_teste.bin traz os bytes exatos"};
}

}  // namespace agent::diagnosis
