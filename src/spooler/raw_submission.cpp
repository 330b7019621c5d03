/*
 * Runs one document through a fixed series of spooler calls and turns the outcome into a logged
 * true or false. The first failing call skips the remaining document steps. Its text travels up to
 * the bool wrapper, where empty text means success.
 */
#include "raw_submission.h"

#include "base/logging.h"

namespace agent::spooler {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::TICKET_FORMATTER_LOGGER);
}

}  // namespace

std::string submit_raw_document(Spooler& spooler, std::string_view printer,
                                std::string_view bytes) {
    auto handle = PrinterHandle::open(spooler, printer, Access::standard);
    if (!handle) {
        return handle.error();
    }
    const HandleId id = handle->id();
    // A failure after the document was started leaves through the handle's close, which
    // abandons the document.
    if (auto job = spooler.start_doc(id, RAW_DOC_NAME, RAW_DATATYPE); !job) {
        return job.error();
    }
    // `step` keeps the first failure: a failed write skips end_page and end_doc, and its error is
    // returned.
    Status step = spooler.start_page(id);
    if (step) {
        step = spooler.write(id, bytes);
    }
    if (step) {
        step = spooler.end_page(id);
    }
    if (step) {
        step = spooler.end_doc(id);
    }
    if (!step) {
        return step.error();
    }
    // Closed explicitly because the destructor drops the outcome; a failed close fails the
    // submission even after end_doc succeeded.
    if (auto st = handle->close(); !st) {
        return st.error();
    }
    return {};
}

bool _send_escpos_raw(Spooler* spooler, std::string_view printer, std::string_view bytes) {
    if (spooler == nullptr) {
        log()->error("{} não disponível — modelo clássico não suportado", SPOOLER_INTERFACE_NAME);
        return false;
    }
    std::string failure;
    try {
        failure = submit_raw_document(*spooler, printer, bytes);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        log()->error("Erro ao enviar ESC/POS: {}", failure);
        return false;
    }
    return true;
}

bool _send_escpos_raw(std::string_view printer, std::string_view bytes) {
    // Initialized on the first call only; a null result is kept too, so later calls also log and
    // return false.
    static const std::shared_ptr<Spooler> spooler = system_spooler();
    return _send_escpos_raw(spooler.get(), printer, bytes);
}

}  // namespace agent::spooler
