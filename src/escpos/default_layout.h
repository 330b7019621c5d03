// The default receipt layout: five centred blocks, an optional QR code and a cut, printed
// through the ESC/POS driver.
#pragma once

#include "driver.h"
#include "ticket.h"

namespace agent::escpos {

inline constexpr int DEFAULT_QR_SIZE = 6;

// Prints a ticket that validate_print_data has accepted. Lets every driver failure through.
void format_ticket(EscposDriver& printer, const TicketData& data);

}  // namespace agent::escpos
