// The calibration of the printer profile: the calibration ticket printed on the configured
// printer through the print pipeline, and the profile the person's answers point to saved in the
// settings file (`printer_agent --calibrate`, the diagnosis window's "Calibrar impressora").
#pragma once

#include "base/outcome.h"
#include "diagnosis.h"
#include "escpos/calibration.h"

#include <string>
#include <vector>

namespace agent::diagnosis {

// Prints the calibration ticket on the printer the settings name, in a turn of its own with the
// queue purged first, as the test ticket is: (true, ...) once the printer took it.
base::Outcome print_calibration(const DiagnosisOptions& options);

// Saves in the settings file the profile `answer` points to and gives its name. Throws
// std::invalid_argument for numbers that name no sample, std::runtime_error when the profile or
// the settings cannot be had or saved.
std::string save_calibration(const escpos::CalibrationAnswer& answer);

// How to read the ticket, for the command line.
std::string calibration_instructions();

// `--calibrate`: prints the ticket and says how to read it; `--calibrate TEXT,RULER,QR` (the
// numbers that read right, QR 0 when none appeared) saves the matching profile. Exit status 0
// when done, 1 when the ticket did not print or the profile was not saved, 2 for bad numbers.
int run_calibration_command(const std::vector<std::string>& args);

}  // namespace agent::diagnosis
