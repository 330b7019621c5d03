// The CUPS backend of the spooler seam.
#pragma once

#include "spooler.h"

#include <memory>
#include <string>

namespace agent::spooler {

// `server` names the scheduler: a socket path, or a host with an optional ":port". Empty means
// the user's default (CUPS_SERVER, client.conf, then the local scheduler).
std::shared_ptr<Spooler> make_cups_spooler(std::string server = {});

// What the CUPS backend maps a printer's and a job's IPP state to (exposed for tests).
std::uint32_t cups_printer_status(int printer_state, const std::vector<std::string>& reasons,
                                  bool accepting_jobs);
std::uint32_t cups_job_status(int job_state, const std::vector<std::string>& reasons);

}  // namespace agent::spooler
