// The CUPS backend: its handles (one libcups connection per open printer), the raw documents
// (Create-Job, then Send-Document) and the commands on jobs and printers.
#include "cups.h"

#include "cups_parts.h"

namespace agent::spooler {

// Closes the connections of handles still open. close_printer takes its entry out of the map
// before closing, so no connection is closed twice.
CupsSpooler::~CupsSpooler() {
    for (auto& [id, open] : handles_) {
        httpClose(open->http);
    }
}

Expected<HandleId> CupsSpooler::open_printer(std::string_view name, Access access) {
    auto open = std::make_unique<OpenPrinter>();
    open->name = std::string(name);
    open->access = access;
    char uri[HTTP_MAX_URI];
    // The URI only names the queue inside requests; the connection comes from connect(). The
    // coding flag escapes characters a URI cannot hold, so a queue called "Front Desk" ends in
    // /printers/Front%20Desk.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", open->name.c_str());
    open->uri = uri;
    auto http = connect();
    if (!http) {
        return SpoolerError{http.error()};
    }
    open->http = http.value();
    // The handle stands for an existing queue: ask for it now, as OpenPrinter would.
    IppRequest request(IPP_OP_GET_PRINTER_ATTRIBUTES);
    add_printer_uri(request.get(), *open);
    // One small attribute is enough, because only the success of the request matters.
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    // cupsDoRequest frees the request it is given, hence release(): the wrapper must not free it
    // again.
    IppResponse response(cupsDoRequest(open->http, request.release(), "/"));
    if (response.failed()) {
        // The text is copied before the connection is closed, so nothing the close does can
        // replace it.
        std::string error = last_error();
        httpClose(open->http);
        return SpoolerError{open->name + ": " + error};
    }
    // The lock covers only the table. The requests above run without it, so a slow server does not
    // hold up calls on other handles. A handle is registered only once the queue has answered.
    std::lock_guard lock(mutex_);
    const HandleId id = next_id_++;
    handles_.emplace(id, std::move(open));
    return id;
}

Status CupsSpooler::close_printer(HandleId handle) {
    std::unique_ptr<OpenPrinter> open;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) {
            return SpoolerError{"identificador de impressora inválido"};
        }
        // Ownership leaves the table under the lock, so a second close finds nothing, and the
        // network calls below run unlocked.
        open = std::move(it->second);
        handles_.erase(it);
    }
    // True after start_doc when no write succeeded. After end_doc the job id is empty and nothing
    // is cancelled. The result of the cancel is ignored, and it must come before httpClose because
    // it uses the connection.
    if (open->job_id && !open->document_sent) {
        // A document that was started and never sent is abandoned, not left waiting.
        cancel_job(*open, *open->job_id, false);
    }
    httpClose(open->http);
    return success();
}

Status CupsSpooler::set_job(HandleId handle, std::uint32_t job_id, JobCommand command) {
    OpenPrinter* open = find(handle);
    if (open == nullptr) {
        return SpoolerError{"identificador de impressora inválido"};
    }
    // The job id is the caller's and need not be the document started on this handle. Only the
    // remove command also purges the job.
    return cancel_job(*open, static_cast<int>(job_id), command == JobCommand::remove);
}

Status CupsSpooler::set_printer(HandleId handle, PrinterCommand command) {
    OpenPrinter* open = find(handle);
    if (open == nullptr) {
        return SpoolerError{"identificador de impressora inválido"};
    }
    // Checked here, before any request is sent.
    if (open->access != Access::administrator) {
        return SpoolerError{"Acesso negado: impressora aberta sem acesso de administrador"};
    }
    // Every command other than pause and resume ends up as a purge of the queue's jobs, so a new
    // PrinterCommand value needs its own case here.
    const ipp_op_t op = command == PrinterCommand::pause    ? IPP_OP_PAUSE_PRINTER
                        : command == PrinterCommand::resume ? IPP_OP_RESUME_PRINTER
                                                            : IPP_OP_PURGE_JOBS;
    IppRequest request(op);
    add_printer_uri(request.get(), *open);
    IppResponse response(cupsDoRequest(open->http, request.release(), "/admin/"));
    if (response.failed()) {
        return SpoolerError{last_error()};
    }
    return success();
}

Expected<std::uint32_t> CupsSpooler::start_doc(HandleId handle, std::string_view doc_name,
                                               std::string_view datatype) {
    OpenPrinter* open = find(handle);
    if (open == nullptr) {
        return SpoolerError{"identificador de impressora inválido"};
    }
    // One document at a time per handle; end_doc clears the job id and allows the next.
    if (open->job_id) {
        return SpoolerError{"um documento já foi iniciado nesta impressora"};
    }
    const std::string title(doc_name);
    // This creates the job without data; the bytes follow in write. Job ids are positive, and 0
    // reports a failure.
    const int job = cupsCreateJob(open->http, open->name.c_str(), title.c_str(), 0, nullptr);
    if (job <= 0) {
        return SpoolerError{last_error()};
    }
    open->job_id = job;
    open->doc_name = title;
    // The comparison is exact: "RAW" sends the bytes unfiltered, while "raw" would let CUPS detect
    // the format.
    open->format = datatype == "RAW" ? CUPS_FORMAT_RAW : CUPS_FORMAT_AUTO;
    return static_cast<std::uint32_t>(job);
}

// One successful write is the whole document, since send_document also finishes it. Callers must
// gather all their bytes first: a second write before end_doc is refused.
Status CupsSpooler::write(HandleId handle, std::string_view bytes) {
    OpenPrinter* open = find(handle);
    if (open == nullptr || !open->job_id) {
        return SpoolerError{"nenhum documento iniciado"};
    }
    if (open->document_sent) {
        return SpoolerError{"o documento já foi enviado"};
    }
    return send_document(*open, bytes);
}

Status CupsSpooler::end_doc(HandleId handle) {
    OpenPrinter* open = find(handle);
    if (open == nullptr || !open->job_id) {
        return SpoolerError{"nenhum documento iniciado"};
    }
    // If nothing was sent, an empty last document is sent so that the created job does not go on
    // waiting for one.
    Status sent = open->document_sent ? success() : send_document(*open, {});
    // Both fields are reset whatever the send returned, or the next start_doc or write on this
    // handle would be refused.
    open->job_id.reset();
    open->document_sent = false;
    return sent;
}

// The pointer outlives the lock because the table holds each OpenPrinter by unique_ptr, so adding
// handles does not move it. It dies with close_printer, so a handle must not be closed while
// another call uses it.
OpenPrinter* CupsSpooler::find(HandleId handle) {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second.get();
}

Status CupsSpooler::started(HandleId handle) {
    OpenPrinter* open = find(handle);
    if (open == nullptr || !open->job_id) {
        return SpoolerError{"nenhum documento iniciado"};
    }
    return success();
}

// Called before other attributes are added, because IPP expects the target ahead of operation
// attributes such as job-id.
void CupsSpooler::add_printer_uri(ipp_t* request, const OpenPrinter& open) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, open.uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
}

Status CupsSpooler::cancel_job(OpenPrinter& open, int job_id, bool purge) {
    IppRequest request(IPP_OP_CANCEL_JOB);
    add_printer_uri(request.get(), open);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    if (purge) {
        ippAddBoolean(request.get(), IPP_TAG_OPERATION, "purge-job", 1);
    }
    IppResponse response(cupsDoRequest(open.http, request.release(), "/jobs/"));
    if (response.failed()) {
        return SpoolerError{last_error()};
    }
    return success();
}

Status CupsSpooler::send_document(OpenPrinter& open, std::string_view bytes) {
    // The final 1 marks this as the job's last document, which lets the job be processed.
    const http_status_t started = cupsStartDocument(open.http, open.name.c_str(), *open.job_id,
                                                    open.doc_name.c_str(), open.format.c_str(), 1);
    if (started != HTTP_STATUS_CONTINUE) {
        return SpoolerError{last_error()};
    }
    // For the empty document of end_doc the data step is skipped, leaving just start and finish.
    if (!bytes.empty() &&
        cupsWriteRequestData(open.http, bytes.data(), bytes.size()) != HTTP_STATUS_CONTINUE) {
        // The started request is still pending, so it is finished even after a failed write;
        // cancel_job may need the connection later.
        cupsFinishDocument(open.http, open.name.c_str());
        return SpoolerError{last_error()};
    }
    // IPP success codes are the low values, up to this constant; errors such as 0x0406, not found,
    // lie above it.
    if (cupsFinishDocument(open.http, open.name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        return SpoolerError{last_error()};
    }
    // Set only after the server accepted the document: close_printer relies on it to decide
    // whether to cancel the job.
    open.document_sent = true;
    return success();
}

std::shared_ptr<Spooler> make_cups_spooler(std::string server) {
    return std::make_shared<CupsSpooler>(std::move(server));
}

std::shared_ptr<Spooler> system_spooler() {
    // Built once, on first use, even with several threads calling, so all callers share one
    // spooler and its table of handles.
    static const std::shared_ptr<Spooler> spooler = make_cups_spooler();
    return spooler;
}

}  // namespace agent::spooler
