// The exact bytes the agent sends to the printer for a ticket, captured at the spooler: the
// classic layout submits through the Spooler seam, the default layout through our ESC/POS driver,
// both here into a spooler that only records the raw document.
#pragma once

#include "escpos/driver.h"
#include "escpos/ticket.h"
#include "receipt_renderer.h"
#include "spooler/spooler.h"

#include <string>
#include <string_view>
#include <vector>

namespace agent::receipt {

// A spooler with one always-ready printer that keeps each raw document it is given.
class CaptureSpooler final : public spooler::Spooler {
public:
    const std::vector<std::string>& documents() const { return documents_; }

    spooler::Expected<spooler::HandleId> open_printer(std::string_view name,
                                                      spooler::Access access) override;
    spooler::Status close_printer(spooler::HandleId handle) override;
    spooler::Expected<spooler::PrinterInfo> get_printer(spooler::HandleId handle) override;
    spooler::Expected<std::vector<spooler::JobInfo>> enum_jobs(spooler::HandleId handle) override;
    spooler::Status set_job(spooler::HandleId handle, std::uint32_t job_id,
                            spooler::JobCommand command) override;
    spooler::Status set_printer(spooler::HandleId handle, spooler::PrinterCommand command) override;
    spooler::Expected<std::vector<std::string>> enum_printers() override;
    spooler::Expected<std::uint32_t> start_doc(spooler::HandleId handle, std::string_view doc_name,
                                               std::string_view datatype) override;
    spooler::Status start_page(spooler::HandleId handle) override;
    spooler::Status write(spooler::HandleId handle, std::string_view bytes) override;
    spooler::Status end_page(spooler::HandleId handle) override;
    spooler::Status end_doc(spooler::HandleId handle) override;

private:
    std::vector<std::string> documents_;
    std::string current_;
    bool in_doc_ = false;
    spooler::HandleId next_handle_ = 1;
};

// The value of the setting `receipt_model` that selects the classic layout; every other value
// selects the default layout, as in the print pipeline.
inline constexpr std::string_view CLASSIC_MODEL = "thermal_classic";

// The bytes of one ticket in the layout `receipt_model` names. Throws std::invalid_argument with
// the pipeline's message when the data would be refused, std::runtime_error when the layout or
// the driver fails.
// With `profile`, printed for that profile of the capability database (unknown: throws
// std::runtime_error).
std::string ticket_bytes(const escpos::TicketData& data, std::string_view receipt_model,
                         std::string_view profile = escpos::DEFAULT_PRINTER_PROFILE);

// How a printer of `profile` prints: its paper, the code table it starts in, whether it starts
// in the double-byte mode that FS . cancels (the printers the profile's FS . is for), whether it
// has QR commands.
RenderOptions render_options(const escpos::PrinterProfile& profile);

}  // namespace agent::receipt
