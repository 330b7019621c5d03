// The classic receipt layout: the whole ESC/POS stream built here, code page 860 without
// accents, submitted as one raw document.
#pragma once

#include "base/outcome.h"
#include "spooler.h"
#include "ticket.h"

#include <string>
#include <string_view>

namespace agent::printing {

inline constexpr int QR_MODULE_SIZE = 8;
inline constexpr std::size_t CLASSIC_WRAP_WIDTH = 40;

// Centre, module size, error correction M, store the data, print the symbol.
std::string _escpos_qrcode_bytes(std::string_view text);

// The complete stream of a ticket that validate_print_data has accepted.
std::string build_classic_ticket(const TicketData& data);

// Builds and submits the ticket: (true, "Ticket impresso com sucesso") or
// (false, "Falha ao enviar para impressora"). A null `spooler` is the unavailable mode.
base::Outcome format_ticket_thermal_classic(Spooler* spooler, std::string_view printer,
                                            const TicketData& data);

}  // namespace agent::printing
