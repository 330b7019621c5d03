// Submits a finished ESC/POS byte stream to a printer as one raw spooler document.
#pragma once

#include "spooler.h"

#include <string_view>

namespace agent::spooler {

inline constexpr std::string_view RAW_DOC_NAME = "ESCPOS Print";
inline constexpr std::string_view RAW_DATATYPE = "RAW";

// Opens the printer, submits `bytes` as one raw document named RAW_DOC_NAME and closes it. The
// first failure's text, or "" when every call succeeded. Never throws a spooler failure.
std::string submit_raw_document(Spooler& spooler, std::string_view printer, std::string_view bytes);

// True when every spooler call succeeded. A null `spooler` is the unavailable mode: an error
// line and false.
bool _send_escpos_raw(Spooler* spooler, std::string_view printer, std::string_view bytes);

// The same through the system spooler.
bool _send_escpos_raw(std::string_view printer, std::string_view bytes);

}  // namespace agent::spooler
