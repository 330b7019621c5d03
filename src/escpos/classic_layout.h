// The classic receipt layout: the whole ESC/POS stream built here, code page 860 without
// accents, submitted as one raw document.
#pragma once

#include "base/outcome.h"
#include "driver.h"
#include "spooler/spooler.h"
#include "ticket.h"

#include <string>
#include <string_view>

namespace agent::escpos {

inline constexpr int QR_MODULE_SIZE = 8;
inline constexpr std::size_t CLASSIC_WRAP_WIDTH = 40;

// Centre, module size, error correction M, store the data, print the symbol.
std::string _escpos_qrcode_bytes(std::string_view text);

// The complete stream of a ticket that validate_print_data has accepted. Without a profile, the
// stream of the default printer: no code table selected (the printer starts in PC860), 40-column
// services. With one: FS . after ESC @ where it needs it, ESC t of its Portuguese table unless the
// printer starts in it, the text in that table, the services wrapped to its columns less 8, the
// separators its columns less 6 long, the QR code as an image where it has no QR commands; the
// default profile gives the same bytes as none. Throws std::runtime_error for a profile without a
// Portuguese table.
std::string build_classic_ticket(const TicketData& data, const PrinterProfile* profile = nullptr);

// Builds and submits the ticket: (true, "Ticket impresso com sucesso") or
// (false, "Falha ao enviar para impressora"). A null `spooler` is the unavailable mode.
base::Outcome format_ticket_thermal_classic(spooler::Spooler* spooler, std::string_view printer,
                                            const TicketData& data,
                                            const PrinterProfile* profile = nullptr);

}  // namespace agent::escpos
