// The exact bytes the agent sends to the printer for a ticket, captured at the spooler: the
// classic layout submits through the Spooler seam, the default layout through our ESC/POS driver,
// both here into a spooler that only records the raw document.
#pragma once

#include "printing/escpos_driver.h"
#include "printing/spooler.h"
#include "printing/ticket.h"
#include "receipt_renderer.h"

#include <string>
#include <string_view>
#include <vector>

namespace agent::receipt {

// A spooler with one always-ready printer that keeps each raw document it is given.
class CaptureSpooler final : public printing::Spooler {
public:
    const std::vector<std::string>& documents() const { return documents_; }

    printing::Expected<printing::HandleId> open_printer(std::string_view name,
                                                        printing::Access access) override;
    printing::Status close_printer(printing::HandleId handle) override;
    printing::Expected<printing::PrinterInfo> get_printer(printing::HandleId handle) override;
    printing::Expected<std::vector<printing::JobInfo>> enum_jobs(
        printing::HandleId handle) override;
    printing::Status set_job(printing::HandleId handle, std::uint32_t job_id,
                             printing::JobCommand command) override;
    printing::Status set_printer(printing::HandleId handle,
                                 printing::PrinterCommand command) override;
    printing::Expected<std::vector<std::string>> enum_printers() override;
    printing::Expected<std::uint32_t> start_doc(printing::HandleId handle,
                                                std::string_view doc_name,
                                                std::string_view datatype) override;
    printing::Status start_page(printing::HandleId handle) override;
    printing::Status write(printing::HandleId handle, std::string_view bytes) override;
    printing::Status end_page(printing::HandleId handle) override;
    printing::Status end_doc(printing::HandleId handle) override;

private:
    std::vector<std::string> documents_;
    std::string current_;
    bool in_doc_ = false;
    printing::HandleId next_handle_ = 1;
};

// The value of the setting `receipt_model` that selects the classic layout; every other value
// selects the default layout, as in the print pipeline.
inline constexpr std::string_view CLASSIC_MODEL = "thermal_classic";

// The bytes of one ticket in the layout `receipt_model` names. Throws std::invalid_argument with
// the pipeline's message when the data would be refused, std::runtime_error when the layout or
// the driver fails.
// With `profile`, printed for that profile of the capability database (unknown: throws
// std::runtime_error).
std::string ticket_bytes(const printing::TicketData& data, std::string_view receipt_model,
                         std::string_view profile = printing::DEFAULT_PRINTER_PROFILE);

// How a printer of `profile` prints: its paper, the code table it starts in, whether it starts
// in the double-byte mode that FS . cancels (the printers the profile's FS . is for), whether it
// has QR commands.
RenderOptions render_options(const printing::PrinterProfile& profile);

}  // namespace agent::receipt
