// What the backend reads back from the scheduler: the printer list, a printer's state and the
// queue that the print pipeline watches, with the IPP states turned into the Windows status bits.
#include "cups.h"
#include "cups_parts.h"

#include <algorithm>
#include <cstring>

namespace agent::spooler {

// ---------------------------------------------------------------------------------------------
// IPP state to Windows status bits. Checked against a real scheduler (cupsd 2.4): an idle queue
// on a device that accepts, one whose device refuses connections, one disabled with cupsdisable,
// one rejecting with cupsreject, and jobs pending, held, processing, completed, canceled and
// aborted.
// ---------------------------------------------------------------------------------------------

namespace {

struct ReasonBits {
    const char* keyword;  // printer-state-reasons / job-state-reasons keyword, severity removed
    std::uint32_t bits;
    // Counts only as an error (the "-error" suffix) or without a severity: a warning or a report
    // of the same condition does not stop printing.
    bool errors_only;
};

// printer-state-reasons keyword -> Status bits.
constexpr ReasonBits PRINTER_REASON_BITS[] = {
    // cupsdisable, Pause-Printer, and the stop that follows a failed backend under the
    // stop-printer error policy: the queue holds its jobs.
    {"paused", PRINTER_STATUS_PAUSED, false},
    // The device or its backend reports the printer offline; backends say so with
    // "offline-report".
    {"offline", PRINTER_STATUS_OFFLINE, false},
    // Paper and door conditions keep their own bits; they do not make the printer not ready.
    {"media-empty", PRINTER_STATUS_PAPER_OUT, false},
    {"media-needed", PRINTER_STATUS_PAPER_OUT, false},
    {"media-jam", PRINTER_STATUS_PAPER_JAM, false},
    {"door-open", PRINTER_STATUS_DOOR_OPEN, false},
    {"cover-open", PRINTER_STATUS_DOOR_OPEN, false},
    // A failure the device reports without a more precise keyword.
    {"other", PRINTER_STATUS_ERROR, true},
    // A queue that was deleted or whose device vanished.
    {"shutdown", PRINTER_STATUS_NOT_AVAILABLE, true},
};

struct Keyword {
    std::string_view name;  // without the severity
    bool error;             // "-error", or no severity at all
};

// "media-empty-error" -> "media-empty", an error; "other-warning" -> "other", not an error.
Keyword split_severity(std::string_view keyword) {
    for (std::string_view suffix : {"-error", "-warning", "-report"}) {
        if (keyword.size() > suffix.size() && keyword.ends_with(suffix)) {
            return {keyword.substr(0, keyword.size() - suffix.size()), suffix == "-error"};
        }
    }
    return {keyword, true};
}

// A job-state-reasons keyword that says the system ended the job on a failure.
bool failure_reason(std::string_view reason) {
    return reason == "aborted-by-system" || reason.ends_with("-error");
}

}  // namespace

std::uint32_t cups_printer_status(int printer_state, const std::vector<std::string>& reasons,
                                  bool accepting_jobs) {
    std::uint32_t status = 0;
    // printer-state 5, stopped: the queue does not print (disabled, or stopped after a backend
    // failure).
    if (printer_state == IPP_PSTATE_STOPPED) {
        status |= PRINTER_STATUS_PAUSED;
    }
    // printer-state 4, processing: a job is being sent to the device.
    if (printer_state == IPP_PSTATE_PROCESSING) {
        status |= PRINTER_STATUS_PRINTING;
    }
    // printer-is-accepting-jobs false (cupsreject): a new document would be refused.
    if (!accepting_jobs) {
        status |= PRINTER_STATUS_NOT_AVAILABLE;
    }
    for (const std::string& reason : reasons) {
        const Keyword keyword = split_severity(reason);
        for (const auto& row : PRINTER_REASON_BITS) {
            if (keyword.name == row.keyword && (keyword.error || !row.errors_only)) {
                status |= row.bits;
            }
        }
    }
    return status;
}

std::uint32_t cups_job_status(int job_state, const std::vector<std::string>& reasons) {
    const bool failed_by_system = std::any_of(
        reasons.begin(), reasons.end(), [](const std::string& r) { return failure_reason(r); });
    std::uint32_t status = 0;
    switch (job_state) {
        case IPP_JSTATE_PENDING:  // 3: waiting its turn; nothing to report, as on Windows
            break;
        case IPP_JSTATE_HELD:  // 4: held by the user or waiting for its document
            status |= JOB_STATUS_PAUSED;
            break;
        case IPP_JSTATE_PROCESSING:  // 5: being sent to the device
            status |= JOB_STATUS_PRINTING;
            break;
        case IPP_JSTATE_STOPPED:  // 6: the queue stopped under it; the printer bits tell why
            status |= JOB_STATUS_PAUSED;
            if (failed_by_system) {
                status |= JOB_STATUS_ERROR;
            }
            break;
        case IPP_JSTATE_CANCELED:  // 7: canceled by a person, or by the system on a failure
            status |= failed_by_system ? JOB_STATUS_ERROR : JOB_STATUS_DELETED;
            break;
        case IPP_JSTATE_ABORTED:  // 8: the system gave up on it (backend or filter failure)
            status |= JOB_STATUS_ERROR;
            break;
        case IPP_JSTATE_COMPLETED:  // 9: all data went to the device
            status |= JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;
            break;
        default:
            break;
    }
    for (const std::string& reason : reasons) {
        // The document has not yet arrived in full (Create-Job before Send-Document).
        if (reason == "job-incoming" || reason == "job-data-insufficient") {
            status |= JOB_STATUS_SPOOLING;
        }
    }
    return status;
}

Expected<PrinterInfo> CupsSpooler::get_printer(HandleId handle) {
    OpenPrinter* open = find(handle);
    if (open == nullptr) {
        return SpoolerError{"identificador de impressora inválido"};
    }
    static const char* const wanted[] = {"printer-state", "printer-state-reasons",
                                         "printer-is-accepting-jobs", "printer-type"};
    IppRequest request(IPP_OP_GET_PRINTER_ATTRIBUTES);
    add_printer_uri(request.get(), *open);
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4,
                  nullptr, wanted);
    IppResponse response(cupsDoRequest(open->http, request.release(), "/"));
    if (response.failed()) {
        return SpoolerError{last_error()};
    }
    ipp_t* r = response.get();
    ipp_attribute_t* state = ippFindAttribute(r, "printer-state", IPP_TAG_ENUM);
    ipp_attribute_t* accepting = ippFindAttribute(r, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    ipp_attribute_t* type = ippFindAttribute(r, "printer-type", IPP_TAG_ENUM);
    PrinterInfo info;
    info.status = cups_printer_status(
        state != nullptr ? ippGetInteger(state, 0) : IPP_PSTATE_IDLE,
        strings_of(ippFindAttribute(r, "printer-state-reasons", IPP_TAG_KEYWORD)),
        accepting == nullptr || ippGetBoolean(accepting, 0) != 0);
    const int type_bits = type != nullptr ? ippGetInteger(type, 0) : 0;
    info.attributes = (type_bits & CUPS_PRINTER_REMOTE) != 0 ? PRINTER_ATTRIBUTE_NETWORK
                                                             : PRINTER_ATTRIBUTE_LOCAL;
    if ((type_bits & CUPS_PRINTER_NOT_SHARED) == 0) {
        info.attributes |= PRINTER_ATTRIBUTE_SHARED;
    }
    return info;
}

// The queue as Windows shows it: the jobs not yet finished, then the agent's user's jobs
// that the system aborted or ended on a failure. Such a job stays listed, with the error bit,
// until it is deleted (Cancel-Job with purge-job), as a failed job stays in a Windows queue:
// a device that fails, even before the first look, is seen as a failure and not as a job
// that left the queue. Completed jobs and jobs a person canceled have left.
Expected<std::vector<JobInfo>> CupsSpooler::enum_jobs(HandleId handle) {
    OpenPrinter* open = find(handle);
    if (open == nullptr) {
        return SpoolerError{"identificador de impressora inválido"};
    }
    auto jobs = get_jobs(*open, "not-completed", false);
    if (!jobs) {
        return jobs;
    }
    auto finished = get_jobs(*open, "completed", true);
    if (!finished) {
        return finished;
    }
    for (const JobInfo& job : finished.value()) {
        if ((job.status & JOB_STATUS_ERROR) != 0 && jobs->size() < MAX_JOBS) {
            jobs->push_back(job);
        }
    }
    return jobs;
}

Expected<std::vector<JobInfo>> CupsSpooler::get_jobs(OpenPrinter& open, const char* which,
                                                     bool mine) {
    static const char* const wanted[] = {"job-id", "job-state", "job-state-reasons"};
    IppRequest request(IPP_OP_GET_JOBS);
    add_printer_uri(request.get(), open);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit",
                  static_cast<int>(MAX_JOBS));
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-jobs", mine ? 1 : 0);
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                  nullptr, wanted);
    IppResponse response(cupsDoRequest(open.http, request.release(), "/"));
    if (response.failed()) {
        if (response.get() != nullptr &&
            ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_FOUND) {
            return std::vector<JobInfo>{};  // an empty queue
        }
        return SpoolerError{last_error()};
    }
    std::vector<JobInfo> jobs;
    int id = 0;
    int state = 0;
    std::vector<std::string> reasons;
    const auto flush = [&] {
        if (id > 0 && jobs.size() < MAX_JOBS) {
            jobs.push_back({static_cast<std::uint32_t>(id), cups_job_status(state, reasons)});
        }
        id = 0;
        state = 0;
        reasons.clear();
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a != nullptr;
         a = ippNextAttribute(response.get())) {
        const char* name = ippGetName(a);
        if (name == nullptr) {  // group separator: one job ends
            flush();
            continue;
        }
        if (ippGetGroupTag(a) != IPP_TAG_JOB) {
            continue;
        }
        if (std::strcmp(name, "job-id") == 0) {
            id = ippGetInteger(a, 0);
        } else if (std::strcmp(name, "job-state") == 0) {
            state = ippGetInteger(a, 0);
        } else if (std::strcmp(name, "job-state-reasons") == 0) {
            reasons = strings_of(a);
        }
    }
    flush();
    return jobs;
}

Expected<std::vector<std::string>> CupsSpooler::enum_printers() {
    auto http = connect();
    if (!http) {
        return SpoolerError{http.error()};
    }
    IppRequest request(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    IppResponse response(cupsDoRequest(http.value(), request.release(), "/"));
    std::string error = last_error();
    httpClose(http.value());
    if (response.failed()) {
        if (response.get() != nullptr &&
            ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_FOUND) {
            return std::vector<std::string>{};  // no printers at all
        }
        return SpoolerError{error};
    }
    std::vector<std::string> names;
    for (ipp_attribute_t* a = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME);
         a != nullptr; a = ippFindNextAttribute(response.get(), "printer-name", IPP_TAG_NAME)) {
        if (const char* s = ippGetString(a, 0, nullptr)) {
            names.emplace_back(s);
        }
    }
    return names;
}

}  // namespace agent::spooler
