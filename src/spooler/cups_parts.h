// What the CUPS backend's files share: the open printer, the IPP request and response holders,
// libcups's error text, and the backend's class. Included by the cups*.cpp files only.
//
// The backend's files: cups.cpp, the handles, the documents and the commands on jobs and
// printers; cups_connection.cpp, the bounded connection to the scheduler and the cause
// of a failed one; cups_state.cpp, what the backend reads back (the printer list, a
// printer's state, the queue the print pipeline watches) and the IPP states as status bits.
#pragma once

#include "cups.h"

#include <cups/cups.h>
#include <cups/ipp.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::spooler {

// libcups's text for the calling thread's last error.
inline std::string last_error() {
    const char* text = cupsLastErrorString();
    return text != nullptr && *text != '\0' ? text : ippErrorString(cupsLastError());
}

struct OpenPrinter {
    std::string name;
    std::string uri;
    Access access = Access::standard;
    http_t* http = nullptr;
    std::optional<int> job_id;  // a document started on this handle
    std::string format;
    std::string doc_name;
    bool document_sent = false;
};

inline bool failed(ipp_t* response) {
    return response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE;
}

inline std::vector<std::string> strings_of(ipp_attribute_t* attr) {
    std::vector<std::string> out;
    for (int i = 0; attr != nullptr && i < ippGetCount(attr); ++i) {
        if (const char* s = ippGetString(attr, i, nullptr)) {
            out.emplace_back(s);
        }
    }
    return out;
}

class IppRequest {
public:
    explicit IppRequest(ipp_op_t op) : request_(ippNewRequest(op)) {}
    ~IppRequest() { ippDelete(request_); }
    IppRequest(const IppRequest&) = delete;
    IppRequest& operator=(const IppRequest&) = delete;
    ipp_t* get() const { return request_; }
    // cupsDoRequest frees the request.
    ipp_t* release() { return std::exchange(request_, nullptr); }

private:
    ipp_t* request_;
};

class IppResponse {
public:
    explicit IppResponse(ipp_t* response) : response_(response) {}
    ~IppResponse() { ippDelete(response_); }
    IppResponse(const IppResponse&) = delete;
    IppResponse& operator=(const IppResponse&) = delete;
    ipp_t* get() const { return response_; }
    bool failed() const { return agent::spooler::failed(response_); }

private:
    ipp_t* response_;
};

// The backend: one libcups connection per open printer.
class CupsSpooler final : public Spooler {
public:
    explicit CupsSpooler(std::string server) : server_(std::move(server)) {}
    ~CupsSpooler() override;

    Expected<HandleId> open_printer(std::string_view name, Access access) override;
    Status close_printer(HandleId handle) override;
    Expected<PrinterInfo> get_printer(HandleId handle) override;
    Expected<std::vector<JobInfo>> enum_jobs(HandleId handle) override;
    Status set_job(HandleId handle, std::uint32_t job_id, JobCommand command) override;
    Status set_printer(HandleId handle, PrinterCommand command) override;
    Expected<std::vector<std::string>> enum_printers() override;

    Expected<std::uint32_t> start_doc(HandleId handle, std::string_view doc_name,
                                      std::string_view datatype) override;
    Status start_page(HandleId handle) override { return started(handle); }
    Status end_page(HandleId handle) override { return started(handle); }
    Status write(HandleId handle, std::string_view bytes) override;
    Status end_doc(HandleId handle) override;

private:
    // Get-Jobs for one printer: `which` is "not-completed" or "completed"; `mine` limits the
    // answer to the requesting user's jobs.
    Expected<std::vector<JobInfo>> get_jobs(OpenPrinter& open, const char* which, bool mine);
    // A connection to the scheduler, its calls bounded in time.
    Expected<http_t*> connect() const;
    OpenPrinter* find(HandleId handle);
    Status started(HandleId handle);
    static void add_printer_uri(ipp_t* request, const OpenPrinter& open);
    static Status cancel_job(OpenPrinter& open, int job_id, bool purge);
    static Status send_document(OpenPrinter& open, std::string_view bytes);

    const std::string server_;
    std::mutex mutex_;
    std::map<HandleId, std::unique_ptr<OpenPrinter>> handles_;
    HandleId next_id_ = 1;
};

}  // namespace agent::spooler
