/*
 * Turns a ticket's fields into driver calls: the text fields are read and sanitized before the
 * first call, then the blocks, the optional QR code and the cut follow in print order. Closing the
 * printer is left to the caller.
 */
#include "default_layout.h"

namespace agent::escpos {

void format_ticket(EscposDriver& printer, const TicketData& data) {
    const std::string header = sanitize_field(ticket_field(data, "header"), "header");
    const std::string code = sanitize_field(ticket_field(data, "code"), "code");
    const std::string services = sanitize_field(ticket_field(data, "services"), "services");
    const std::string created = sanitize_field(ticket_field(data, "created_date"), "created_date");
    const std::string footer = sanitize_field(ticket_field(data, "footer"), "footer");

    // On a profile with fit_lines 3x3 is only the upper limit: with 48 columns, a 20-character
    // line goes out at 2x2.
    const auto block = [&](bool bold, const std::string& text) {
        printer.set(Align::center, bold, 3, 3);
        printer.textln(text);
        printer.textln("");
    };
    block(false, header);
    block(true, "Código: " + code);
    block(false, "Serviços: " + services);
    block(false, "Data: " + created);
    block(false, footer);
    if (qrcode_present(data)) {
        const std::string qrcode = sanitize_field(data.at("qrcode"), "qrcode");
        printer.set_align(Align::center);
        printer.qr(qrcode, DEFAULT_QR_SIZE);
        printer.textln("");
    }
    printer.cut();
}

}  // namespace agent::escpos
