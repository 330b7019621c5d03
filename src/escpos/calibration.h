// The calibration ticket: numbered samples that show, on paper, which code table and whether
// FS . print the accents right, how many columns the paper holds and which form of QR code the
// printer prints; and the printer profile the numbers that read right point to.
#pragma once

#include "driver.h"

#include <array>
#include <string>
#include <string_view>

namespace agent::escpos {

struct CalibrationTable {
    std::string_view name;
    int esc_t;
    std::string_view encoding;
};

// The tables tried, in the order of their samples: each once without and once with FS ..
inline constexpr std::array<CalibrationTable, 3> CALIBRATION_TABLES{{
    {"PC860", 3, "ibm-860"},
    {"PC850", 2, "ibm-850"},
    {"WPC1252", 16, "windows-1252"},
}};
// The letters each text sample prints after its number.
inline constexpr std::string_view CALIBRATION_TEXT = "Ação Pão Ç Ã Õ é º";
// The rulers' widths, in columns of font A.
inline constexpr std::array<int, 3> CALIBRATION_COLUMNS{32, 42, 48};

// Sample numbers: the text samples 1-6 (table by table, without FS . then with it), the rulers
// 7-9, the printer's own QR code 10, the QR code as an image 11.
inline constexpr int FIRST_RULER_SAMPLE = 1 + 2 * static_cast<int>(CALIBRATION_TABLES.size());
inline constexpr int NATIVE_QR_SAMPLE =
    FIRST_RULER_SAMPLE + static_cast<int>(CALIBRATION_COLUMNS.size());
inline constexpr int RASTER_QR_SAMPLE = NATIVE_QR_SAMPLE + 1;

// The complete stream of the ticket. Every sample begins with ESC @, so that each shows what
// the printer does from its initial state.
std::string calibration_ticket_bytes();

// What the person read on the ticket: the text sample whose letters came out right, the widest
// ruler that stayed on one line, the QR code that appeared (0: none did).
struct CalibrationAnswer {
    int text_sample = 0;
    int ruler_sample = 0;
    int qr_sample = 0;
};

// The profile of `db` the answers point to: the default profile where it fits them (its table
// without FS ., 48 columns, its QR code printed), else the profile of that table, FS . and width
// with the QR code as an image, which every printer prints. Throws std::invalid_argument for a
// number that names no sample of its kind, std::runtime_error when `db` has no such profile.
std::string profile_for_answer(const CapabilityDatabase& db, const CalibrationAnswer& answer);

}  // namespace agent::escpos
