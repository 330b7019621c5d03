/*
 * Builds a complete ESC/POS ticket in memory and submits it to the spooler as one raw document.
 * Printer condenses the optional profile into the few values the layout needs: start sequence,
 * text encoding, widths and the form of the QR code. build_classic_ticket cleans the ticket's
 * fields, then appends the sections in printing order through that object.
 * format_ticket_thermal_classic wraps the build and the submission and turns failures into an
 * Outcome. Since sending starts only after the build has finished, a ticket that fails to build
 * sends nothing.
 */
#include "classic_layout.h"

#include "base/logging.h"
#include "raster_qr.h"
#include "spooler/raw_submission.h"
#include "text_encoding.h"

#include <algorithm>

namespace agent::escpos {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view INIT = "\x1b@";
constexpr std::string_view DOUBLE_SIZE = "\x1b!0";  // ESC ! 0x30: double height and width
// The length is given because the parameter is a NUL, which would otherwise be cut off; BOLD_OFF
// and LEFT need the same.
constexpr std::string_view NORMAL_SIZE = std::string_view("\x1b!\x00", 3);
constexpr std::string_view BOLD_ON = "\x1b\x45\x01";
constexpr std::string_view BOLD_OFF = std::string_view("\x1b\x45\x00", 3);
constexpr std::string_view CENTER = "\x1b\x61\x01";
constexpr std::string_view LEFT = std::string_view("\x1b\x61\x00", 3);
constexpr std::string_view ITALIC_ON = "\x1b\x34";
constexpr std::string_view ITALIC_OFF = "\x1b\x35";
constexpr std::string_view PARTIAL_CUT = "\x1d\x56\x01";

std::string native_qr_bytes(const std::string& data) {
    // Keeps the module size within 1 to 16 if the constant is changed, as it is sent as a single
    // byte.
    const int module = std::clamp(QR_MODULE_SIZE, 1, 16);
    std::string out(CENTER);
    out += qr_command('\x43', std::string(1, static_cast<char>(module)));
    out += qr_command('\x45', "\x31");
    out += qr_command('\x50', "\x30" + data);
    out += qr_command('\x51', "\x30");
    return out;
}

// What the stream takes from the printer profile.
struct Printer {
    // These initial values are the whole configuration when there is no profile: 40 columns of
    // text between separators of 42.
    std::string init{INIT};
    std::string encoding = "ibm-860";
    std::size_t wrap_width = CLASSIC_WRAP_WIDTH;
    std::size_t separator = CLASSIC_WRAP_WIDTH + 2;
    const PrinterProfile* profile = nullptr;

    explicit Printer(const PrinterProfile* p) : profile(p) {
        if (p == nullptr) {
            return;
        }
        const CodePage& page = portuguese_code_page(*p);
        init = init_bytes(*p);
        // ESC t has to follow the start sequence, because ESC @ puts the printer back into its
        // power-on table. Leaving it out when that table is already the right one keeps the
        // default profile's bytes equal to those without a profile.
        if (page.esc_t != p->power_on_table) {
            init += "\x1bt";
            init += static_cast<char>(page.esc_t);
        }
        encoding = page.encoding;
        // The 80 mm margins kept on every paper: 40 of 48 columns, 42 of 48.
        const auto columns = static_cast<std::size_t>(std::max(p->columns, 16));
        // `columns` is at least 16 here, so these unsigned subtractions cannot wrap: 16 gives 8
        // and 10, 32 gives 24 and 26, 48 gives 40 and 42.
        wrap_width = columns - (48 - CLASSIC_WRAP_WIDTH);
        separator = columns - (48 - CLASSIC_WRAP_WIDTH - 2);
    }

    // Accents are removed before encoding with a profile too, so the choice of table does not
    // bring accents into this layout.
    std::string text(std::string_view t) const {
        return profile == nullptr ? enc(t)
                                  : encode_codepage(_remove_accents(t), encoding.c_str(), "");
    }

    std::string qr(std::string_view t) const {
        // The data is encoded before the two forms part, so the symbol holds the same bytes
        // whether the printer or the raster code draws it.
        const std::string data = text(t);
        if (profile == nullptr || profile->native_qr) {
            return native_qr_bytes(data);
        }
        return std::string(CENTER) +
               raster_qr_bytes(data, QR_MODULE_SIZE, profile->dots, profile->raster_band_rows);
    }
};

}  // namespace

// Uses the default encoding and the printer's own QR commands; no profile is consulted.
std::string _escpos_qrcode_bytes(std::string_view text) {
    return native_qr_bytes(enc(text));
}

std::string build_classic_ticket(const TicketData& data, const PrinterProfile* profile) {
    const Printer printer(profile);
    // Hides the namespace's `enc` on purpose within this function, so that every text below goes
    // through the profile's encoding.
    const auto enc = [&printer](std::string_view t) { return printer.text(t); };
    const std::string header = sanitize_field(ticket_field(data, "header"), "header");
    const std::string code = sanitize_field(ticket_field(data, "code"), "code");
    const std::string services = sanitize_field(ticket_field(data, "services"), "services");
    const std::string created = sanitize_field(ticket_field(data, "created_date"), "created_date");
    const std::string footer = sanitize_field(ticket_field(data, "footer"), "footer");
    // The presence test comes first because at() throws for a key that is not in the data.
    const std::string qrcode =
        qrcode_present(data) ? sanitize_field(data.at("qrcode"), "qrcode") : "";
    // Decided on the cleaned value: a code that is empty after sanitizing prints no symbol and
    // also gets the shorter feed at the end.
    const bool with_qr = !qrcode.empty();

    std::string out;
    // Only an estimate to save reallocations; a QR code sent as an image can grow the string well
    // beyond it.
    out.reserve(512 + services.size() + qrcode.size());
    out += printer.init;
    out += DOUBLE_SIZE;
    out += BOLD_ON;
    out += CENTER;
    out += "SENHA: ";
    out += enc(code);
    out += CRLF;
    out += NORMAL_SIZE;
    out += BOLD_OFF;
    out += CENTER;
    out.append(printer.separator, '=');
    out += CRLF;
    if (!header.empty()) {
        out += DOUBLE_SIZE;
        out += BOLD_ON;
        out += CENTER;
        out += enc(header);
        out += CRLF;
        out += NORMAL_SIZE;
        out += BOLD_OFF;
    }
    out += CENTER;
    out.append(printer.separator, '-');
    out += CRLF;
    out += LEFT;
    out += BOLD_ON;
    out += "SERVICOS:";
    out += CRLF;
    out += BOLD_OFF;
    for (const std::string& line : _wrap_text(services, printer.wrap_width)) {
        out += ' ';
        out += enc(line);
        out += CRLF;
    }
    out += CRLF;
    if (with_qr) {
        out += printer.qr(qrcode);
        out += CRLF;
        out += CRLF;
    }
    if (!footer.empty()) {
        out += CENTER;
        out += ITALIC_ON;
        out += enc(footer);
        out += CRLF;
        out += ITALIC_OFF;
    }
    out += CRLF;
    out += CENTER;
    out += "Data: ";
    out += enc(created);
    out += CRLF;
    // Feeds the paper so that the last printed line clears the cutter; a ticket with a QR code
    // gets three more lines.
    for (int i = 0; i < (with_qr ? 8 : 5); ++i) {
        out += CRLF;
    }
    out += PARTIAL_CUT;
    return out;
}

base::Outcome format_ticket_thermal_classic(spooler::Spooler* spooler, std::string_view printer,
                                            const TicketData& data, const PrinterProfile* profile) {
    // Checked before anything is built, so the unavailable mode gets its own message rather than
    // the general sending failure.
    if (spooler == nullptr) {
        return base::Outcome::failure(std::string(spooler::SPOOLER_INTERFACE_NAME) +
                                      " não disponível");
    }
    std::string stream;
    // A field or profile that cannot be used throws during the build. The reason goes to the log,
    // and the caller sees the same text as for a failed submission.
    try {
        stream = build_classic_ticket(data, profile);
    } catch (const std::exception& e) {
        base::logger(base::TICKET_FORMATTER_LOGGER)->error("{}", e.what());
        return base::Outcome::failure("Falha ao enviar para impressora");
    }
    if (!spooler::_send_escpos_raw(spooler, printer, stream)) {
        return base::Outcome::failure("Falha ao enviar para impressora");
    }
    base::logger(base::TICKET_FORMATTER_LOGGER)
        ->info("Ticket impresso (modelo clássico, código: {})",
               sanitize_field(ticket_field(data, "code"), "code"));
    return base::Outcome::success("Ticket impresso com sucesso");
}

}  // namespace agent::escpos
