/*
 * Runs a ticket through the real print layouts against a spooler held in memory and hands back the
 * raw bytes they submit. The ticket is validated first, then the chosen layout opens the capture
 * spooler, writes between a document start and a document end, and the finished document is read
 * back. The spooler keeps one buffer for the open document, shared by its handles, so it suits one
 * print at a time. A separate function turns a printer profile into settings for the receipt
 * renderer.
 */
#include "ticket_bytes.h"

#include "base/clock.h"
#include "escpos/classic_layout.h"
#include "escpos/default_layout.h"
#include "printing/printer_service.h"

#include <memory>
#include <stdexcept>

namespace agent::receipt {

using namespace escpos;
using namespace printing;
using namespace spooler;

namespace {

constexpr std::string_view PRINTER_NAME = "receipt-preview";

}  // namespace

Expected<HandleId> CaptureSpooler::open_printer(std::string_view, Access) {
    return next_handle_++;
}

// Ended documents stay recorded. After this, write and end_doc fail until the next start_doc,
// which also clears the leftover bytes.
Status CaptureSpooler::close_printer(HandleId) {
    in_doc_ = false;  // a document not ended is abandoned
    return success();
}

Expected<PrinterInfo> CaptureSpooler::get_printer(HandleId) {
    return PrinterInfo{0, PRINTER_ATTRIBUTE_LOCAL};
}

Expected<std::vector<JobInfo>> CaptureSpooler::enum_jobs(HandleId) {
    return std::vector<JobInfo>{};
}

Status CaptureSpooler::set_job(HandleId, std::uint32_t, JobCommand) {
    return success();
}

Status CaptureSpooler::set_printer(HandleId, PrinterCommand) {
    return success();
}

Expected<std::vector<std::string>> CaptureSpooler::enum_printers() {
    return std::vector<std::string>{std::string(PRINTER_NAME)};
}

// The job number counts ended documents only: with none recorded it is 1, and a document that is
// abandoned leaves its number to the next one. Starting again without end_doc discards what was
// written so far.
Expected<std::uint32_t> CaptureSpooler::start_doc(HandleId, std::string_view, std::string_view) {
    current_.clear();
    in_doc_ = true;
    return static_cast<std::uint32_t>(documents_.size() + 1);
}

Status CaptureSpooler::start_page(HandleId) {
    return success();
}

Status CaptureSpooler::write(HandleId, std::string_view bytes) {
    if (!in_doc_) {
        return SpoolerError{"no document started"};
    }
    current_.append(bytes);
    return success();
}

Status CaptureSpooler::end_page(HandleId) {
    return success();
}

Status CaptureSpooler::end_doc(HandleId) {
    if (!in_doc_) {
        return SpoolerError{"no document started"};
    }
    // A moved-from string has an unspecified value, so the clear that follows is what guarantees
    // an empty buffer.
    documents_.push_back(std::move(current_));
    current_.clear();
    in_doc_ = false;
    return success();
}

RenderOptions render_options(const PrinterProfile& profile) {
    RenderOptions options;
    options.paper_dots = profile.dots;
    options.kanji_at_init = profile.init_cancels_kanji;
    options.native_qr = profile.native_qr;
    // A negative table means the profile names none, and the default of RenderOptions stays. Zero
    // is a real table number: 0 is copied, -1 is not.
    if (profile.power_on_table >= 0) {
        options.code_table = profile.power_on_table;
    }
    return options;
}

std::string ticket_bytes(const TicketData& data, std::string_view receipt_model,
                         std::string_view profile_name) {
    if (const base::Outcome valid = validate_print_data(data); !valid.ok) {
        throw std::invalid_argument(valid.message);
    }
    // Looked up for both layouts, so an unknown profile name fails for the classic one too.
    const PrinterProfile profile = CapabilityDatabase::load().profile(profile_name);
    auto spooler = std::make_shared<CaptureSpooler>();
    if (receipt_model == CLASSIC_MODEL) {
        // The default profile's stream is the one the pipeline sends without a profile.
        const base::Outcome sent = format_ticket_thermal_classic(
            spooler.get(), PRINTER_NAME, data,
            profile_name == DEFAULT_PRINTER_PROFILE ? nullptr : &profile);
        if (!sent.ok) {
            throw std::runtime_error(sent.message);
        }
    } else {
        // The driver as the pipeline opens it: the profile of the capability database.
        PrinterService service(spooler, std::make_shared<base::SystemClock>(),
                               [model = std::string(receipt_model)] { return model; });
        service.set_profile_reader([name = std::string(profile_name)] { return name; });
        const std::unique_ptr<EscposDriver> driver = service._get_printer(PRINTER_NAME);
        format_ticket(*driver, data);
        driver->close();
    }
    // Exactly one document is required: front() on an empty list is undefined, and with two the
    // second would be lost without notice.
    if (spooler->documents().size() != 1) {
        throw std::runtime_error("the layout submitted " +
                                 std::to_string(spooler->documents().size()) + " documents");
    }
    return spooler->documents().front();
}

}  // namespace agent::receipt
