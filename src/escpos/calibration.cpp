/*
 * Builds the numbered calibration ticket and turns the sample numbers a person reports back into a
 * printer profile. Both directions depend on the same arrays and numbering: the ticket counts
 * samples up while walking the tables and rulers, and profile_for_answer undoes that count by
 * subtraction and division. Changing the order of the loops, or what each pass prints, therefore
 * requires the same change in the lookup. The ticket builder only returns bytes; sending them is
 * left to the caller.
 */
#include "calibration.h"

#include "raster_qr.h"
#include "text_encoding.h"

#include <stdexcept>

namespace agent::escpos {

namespace {

constexpr std::string_view INIT = "\x1b@";
constexpr std::string_view CANCEL_KANJI = "\x1c.";
// The explicit length keeps the final NUL, which is the command's parameter and would otherwise
// end the string; the same holds for BOLD_OFF.
constexpr std::string_view LEFT = std::string_view("\x1b\x61\x00", 3);
constexpr std::string_view CENTER = "\x1b\x61\x01";
constexpr std::string_view BOLD_ON = "\x1b\x45\x01";
constexpr std::string_view BOLD_OFF = std::string_view("\x1b\x45\x00", 3);
constexpr std::string_view PARTIAL_CUT = "\x1d\x56\x01";
// The image QR code fits the narrowest paper.
constexpr int RASTER_PAPER_DOTS = 384;
constexpr int QR_MODULE = 4;

std::string number(int n) {
    return std::to_string(n) + ") ";
}

// The ruler of sample `n`: exactly `columns` characters, its width at the end, so that a paper
// narrower than that breaks it before the "|".
std::string ruler(int n, int columns) {
    // For sample 7 with 32 columns, the head "7) " and the tail "32|" take 3 characters each,
    // leaving 26 dashes. Head and tail together must be shorter than `columns`, or the unsigned
    // subtraction wraps.
    const std::string head = number(n);
    const std::string tail = std::to_string(columns) + "|";
    return head + std::string(static_cast<std::size_t>(columns) - head.size() - tail.size(), '-') +
           tail;
}

}  // namespace

std::string calibration_ticket_bytes() {
    std::string out(INIT);
    out += CENTER;
    out += BOLD_ON;
    out += "CALIBRACAO DA IMPRESSORA\n";
    out += BOLD_OFF;
    out += "Anote os numeros certos\n\n";

    int n = 1;
    for (const CalibrationTable& table : CALIBRATION_TABLES) {
        // The inner order, without FS . first, makes odd samples the plain ones and even samples
        // those with FS .; the lookup relies on it.
        for (const bool fs_dot : {false, true}) {
            out += INIT;
            if (fs_dot) {
                out += CANCEL_KANJI;
            }
            out += "\x1bt";
            out += static_cast<char>(table.esc_t);
            out += LEFT;
            out += number(n++);
            out += encode_codepage(CALIBRATION_TEXT, std::string(table.encoding).c_str(), "?");
            out += '\n';
        }
    }
    // Back to the initial state, so the rulers do not inherit the last sample's table. `n` is now
    // 7, which has to equal FIRST_RULER_SAMPLE.
    out += INIT;
    out += '\n';
    for (const int columns : CALIBRATION_COLUMNS) {
        out += ruler(n++, columns);
        out += '\n';
    }

    out += '\n';
    out += number(NATIVE_QR_SAMPLE) + "QR da impressora:\n";
    out += CENTER;
    // Model, module size and error correction are set before the data is stored, and storing must
    // precede printing.
    out += qr_command('\x41', std::string("\x32\x00", 2));
    out += qr_command('\x43', std::string(1, static_cast<char>(QR_MODULE)));
    out += qr_command('\x45', "\x31");
    // The code's content is its own sample number, so scanning it reads 10, and the image below
    // reads 11.
    out += qr_command('\x50', "\x30" + std::to_string(NATIVE_QR_SAMPLE));
    out += qr_command('\x51', "\x30");
    out += '\n';
    out += LEFT;
    out += number(RASTER_QR_SAMPLE) + "QR como imagem:\n";
    out += CENTER;
    out += raster_qr_bytes(std::to_string(RASTER_QR_SAMPLE), QR_MODULE, RASTER_PAPER_DOTS, 24);
    // Feeds the last sample past the cutter before the cut.
    out += std::string(6, '\n');
    out += PARTIAL_CUT;
    return out;
}

std::string profile_for_answer(const CapabilityDatabase& db, const CalibrationAnswer& answer) {
    // Sample 4 becomes index 3: 3 / 2 selects table 1, PC850, and the remainder 1 means with FS .
    // sent.
    const int text = answer.text_sample - 1;
    if (text < 0 || text >= 2 * static_cast<int>(CALIBRATION_TABLES.size())) {
        throw std::invalid_argument("amostra de acentos inexistente: " +
                                    std::to_string(answer.text_sample));
    }
    const int ruler = answer.ruler_sample - FIRST_RULER_SAMPLE;
    if (ruler < 0 || ruler >= static_cast<int>(CALIBRATION_COLUMNS.size())) {
        throw std::invalid_argument("régua inexistente: " + std::to_string(answer.ruler_sample));
    }
    if (answer.qr_sample != 0 && answer.qr_sample != NATIVE_QR_SAMPLE &&
        answer.qr_sample != RASTER_QR_SAMPLE) {
        throw std::invalid_argument("QR code inexistente: " + std::to_string(answer.qr_sample));
    }
    const CalibrationTable& table = CALIBRATION_TABLES[static_cast<std::size_t>(text / 2)];
    const bool fs_dot = text % 2 == 1;
    const int columns = CALIBRATION_COLUMNS[static_cast<std::size_t>(ruler)];
    // Answers 0 and 11 are treated alike: both lead to a profile that prints the QR code as an
    // image.
    const bool native = answer.qr_sample == NATIVE_QR_SAMPLE;

    // Only the profile's first code page is compared, so a profile that has the right table
    // further down its list does not fit.
    const auto fits = [&](const PrinterProfile& p, bool native_qr) {
        return !p.code_pages.empty() && p.code_pages.front().name == table.name &&
               p.code_pages.front().esc_t == table.esc_t && p.init_cancels_kanji == fs_dot &&
               p.columns == columns && p.native_qr == native_qr;
    };
    const PrinterProfile& preferred = db.profile(DEFAULT_PRINTER_PROFILE);
    // The default is returned only when the printer's own QR code was read. Any other native
    // answer goes on to the search below, which accepts image profiles only and takes the first
    // fit in database order.
    if (native && fits(preferred, true)) {
        return preferred.id;
    }
    for (const PrinterProfile& p : db.profiles()) {
        if (fits(p, false)) {
            return p.id;
        }
    }
    throw std::runtime_error("nenhum perfil de impressora com " + std::string(table.name) +
                             (fs_dot ? ", FS ." : "") + " e " + std::to_string(columns) +
                             " colunas");
}

}  // namespace agent::escpos
