#include "spooler_cups.h"

#include <cups/cups.h>
#include <cups/ipp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace agent::printing {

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

namespace {

// Every spooler call ends within seconds, also against a server that takes the connection and
// never answers: the pipeline's waits stay bounded and the printer monitor, which runs on the
// connection loop, cannot hold up keep-alive.
constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr double IO_TIMEOUT_S = 3.0;

// libcups asks for a password on the terminal by default; the agent never prompts, so an
// operation that needs one (pausing or purging under a stock policy) fails at once.
const char* no_password(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

// A wait that ran into the I/O time-out gives up.
int give_up(http_t*, void*) {
    return 0;
}

std::string last_error() {
    const char* text = cupsLastErrorString();
    return text != nullptr && *text != '\0' ? text : ippErrorString(cupsLastError());
}

// How well a failed connect() names its cause: what the other side or the system's access
// rules answered says more than a route or an address family this host cannot use (the other
// address of "localhost", say).
int cause_rank(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case ECONNREFUSED:
        case ENOENT:
        case ETIMEDOUT:
        case ECONNRESET:
            return 2;
        default:
            return 1;
    }
}

// One connect() to `addr` that ends by `deadline`: 0 when it connected, else its errno.
int try_connect(int family, const sockaddr* addr, socklen_t length,
                std::chrono::steady_clock::time_point deadline) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return errno;
    }
    int err = ::connect(fd, addr, length) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            err = ETIMEDOUT;
        } else if (ready < 0) {
            err = errno;
        } else {
            socklen_t size = sizeof(err);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
                err = errno;
            }
        }
    }
    ::close(fd);
    return err;
}

// Why the scheduler at `host` (a socket path, or a host name with `port`) cannot be reached.
// libcups gives no usable cause: it reports every refused connection as "Host is down" and
// leaves errno to its own clean-up ("Bad file descriptor"). So the cause is taken from a
// connect() of our own to the same addresses, within what is left of the connection time-out
// that the failed attempt began at `began`; an attempt that used it all up timed out.
std::string connect_failure(const std::string& host, int port,
                            std::chrono::steady_clock::time_point began) {
    const auto deadline = began + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
    if (std::chrono::steady_clock::now() >= deadline) {
        return std::generic_category().message(ETIMEDOUT);
    }
    int cause = 0;
    if (!host.empty() && host.front() == '/') {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (host.size() >= sizeof(addr.sun_path)) {
            return std::generic_category().message(ENAMETOOLONG);
        }
        std::memcpy(addr.sun_path, host.c_str(), host.size() + 1);
        cause =
            try_connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), deadline);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int resolved =
            ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (resolved != 0) {
            return resolved == EAI_SYSTEM ? std::generic_category().message(errno)
                                          : gai_strerror(resolved);
        }
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            const int err = try_connect(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
            if (err == 0) {
                cause = 0;
                break;
            }
            if (cause == 0 || cause_rank(err) > cause_rank(cause)) {
                cause = err;
            }
        }
        ::freeaddrinfo(found);
    }
    // Reachable again by now: what libcups said is all there is.
    return cause != 0 ? std::generic_category().message(cause) : last_error();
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

bool failed(ipp_t* response) {
    return response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE;
}

std::vector<std::string> strings_of(ipp_attribute_t* attr) {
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
    bool failed() const { return agent::printing::failed(response_); }

private:
    ipp_t* response_;
};

class CupsSpooler final : public Spooler {
public:
    explicit CupsSpooler(std::string server) : server_(std::move(server)) {}
    ~CupsSpooler() override {
        for (auto& [id, open] : handles_) {
            httpClose(open->http);
        }
    }

    Expected<HandleId> open_printer(std::string_view name, Access access) override {
        auto open = std::make_unique<OpenPrinter>();
        open->name = std::string(name);
        open->access = access;
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost",
                         ippPort(), "/printers/%s", open->name.c_str());
        open->uri = uri;
        auto http = connect();
        if (!http) {
            return SpoolerError{http.error()};
        }
        open->http = http.value();
        // The handle stands for an existing queue: ask for it now, as OpenPrinter would.
        IppRequest request(IPP_OP_GET_PRINTER_ATTRIBUTES);
        add_printer_uri(request.get(), *open);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                     nullptr, "printer-name");
        IppResponse response(cupsDoRequest(open->http, request.release(), "/"));
        if (response.failed()) {
            std::string error = last_error();
            httpClose(open->http);
            return SpoolerError{open->name + ": " + error};
        }
        std::lock_guard lock(mutex_);
        const HandleId id = next_id_++;
        handles_.emplace(id, std::move(open));
        return id;
    }

    Status close_printer(HandleId handle) override {
        std::unique_ptr<OpenPrinter> open;
        {
            std::lock_guard lock(mutex_);
            auto it = handles_.find(handle);
            if (it == handles_.end()) {
                return SpoolerError{"identificador de impressora inválido"};
            }
            open = std::move(it->second);
            handles_.erase(it);
        }
        if (open->job_id && !open->document_sent) {
            // A document that was started and never sent is abandoned, not left waiting.
            cancel_job(*open, *open->job_id, false);
        }
        httpClose(open->http);
        return success();
    }

    Expected<PrinterInfo> get_printer(HandleId handle) override {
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
        ipp_attribute_t* accepting =
            ippFindAttribute(r, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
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
    Expected<std::vector<JobInfo>> enum_jobs(HandleId handle) override {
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

    Status set_job(HandleId handle, std::uint32_t job_id, JobCommand command) override {
        OpenPrinter* open = find(handle);
        if (open == nullptr) {
            return SpoolerError{"identificador de impressora inválido"};
        }
        return cancel_job(*open, static_cast<int>(job_id), command == JobCommand::remove);
    }

    Status set_printer(HandleId handle, PrinterCommand command) override {
        OpenPrinter* open = find(handle);
        if (open == nullptr) {
            return SpoolerError{"identificador de impressora inválido"};
        }
        if (open->access != Access::administrator) {
            return SpoolerError{"Acesso negado: impressora aberta sem acesso de administrador"};
        }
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

    Expected<std::vector<std::string>> enum_printers() override {
        auto http = connect();
        if (!http) {
            return SpoolerError{http.error()};
        }
        IppRequest request(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                     nullptr, "printer-name");
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                     nullptr, cupsUser());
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

    Expected<std::uint32_t> start_doc(HandleId handle, std::string_view doc_name,
                                      std::string_view datatype) override {
        OpenPrinter* open = find(handle);
        if (open == nullptr) {
            return SpoolerError{"identificador de impressora inválido"};
        }
        if (open->job_id) {
            return SpoolerError{"um documento já foi iniciado nesta impressora"};
        }
        const std::string title(doc_name);
        const int job = cupsCreateJob(open->http, open->name.c_str(), title.c_str(), 0, nullptr);
        if (job <= 0) {
            return SpoolerError{last_error()};
        }
        open->job_id = job;
        open->doc_name = title;
        open->format = datatype == "RAW" ? CUPS_FORMAT_RAW : CUPS_FORMAT_AUTO;
        return static_cast<std::uint32_t>(job);
    }

    Status start_page(HandleId handle) override { return started(handle); }
    Status end_page(HandleId handle) override { return started(handle); }

    Status write(HandleId handle, std::string_view bytes) override {
        OpenPrinter* open = find(handle);
        if (open == nullptr || !open->job_id) {
            return SpoolerError{"nenhum documento iniciado"};
        }
        if (open->document_sent) {
            return SpoolerError{"o documento já foi enviado"};
        }
        return send_document(*open, bytes);
    }

    Status end_doc(HandleId handle) override {
        OpenPrinter* open = find(handle);
        if (open == nullptr || !open->job_id) {
            return SpoolerError{"nenhum documento iniciado"};
        }
        Status sent = open->document_sent ? success() : send_document(*open, {});
        open->job_id.reset();
        open->document_sent = false;
        return sent;
    }

private:
    // Get-Jobs for one printer: `which` is "not-completed" or "completed"; `mine` limits the
    // answer to the requesting user's jobs.
    Expected<std::vector<JobInfo>> get_jobs(OpenPrinter& open, const char* which, bool mine) {
        static const char* const wanted[] = {"job-id", "job-state", "job-state-reasons"};
        IppRequest request(IPP_OP_GET_JOBS);
        add_printer_uri(request.get(), open);
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                     which);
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

    Expected<http_t*> connect() const {
        std::string host = server_.empty() ? cupsServer() : server_;
        int port = ippPort();
        const bool local = !host.empty() && host.front() == '/';
        if (!host.empty() && !local) {
            if (const auto colon = host.rfind(':');
                colon != std::string::npos && host.find(']') == std::string::npos) {
                port = std::atoi(host.c_str() + colon + 1);
                host.resize(colon);
            }
        }
        // The callback is the calling thread's own in libcups: set it for every connection.
        cupsSetPasswordCB2(no_password, nullptr);
        const auto began = std::chrono::steady_clock::now();
        http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                    CONNECT_TIMEOUT_MS, nullptr);
        if (http == nullptr) {
            const std::string where = local ? host : host + ":" + std::to_string(port);
            return SpoolerError{"CUPS (" + where + "): " + connect_failure(host, port, began)};
        }
        httpSetTimeout(http, IO_TIMEOUT_S, give_up, nullptr);
        return http;
    }

    OpenPrinter* find(HandleId handle) {
        std::lock_guard lock(mutex_);
        const auto it = handles_.find(handle);
        return it == handles_.end() ? nullptr : it->second.get();
    }

    Status started(HandleId handle) {
        OpenPrinter* open = find(handle);
        if (open == nullptr || !open->job_id) {
            return SpoolerError{"nenhum documento iniciado"};
        }
        return success();
    }

    static void add_printer_uri(ipp_t* request, const OpenPrinter& open) {
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     open.uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
    }

    static Status cancel_job(OpenPrinter& open, int job_id, bool purge) {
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

    static Status send_document(OpenPrinter& open, std::string_view bytes) {
        const http_status_t started =
            cupsStartDocument(open.http, open.name.c_str(), *open.job_id, open.doc_name.c_str(),
                              open.format.c_str(), 1);
        if (started != HTTP_STATUS_CONTINUE) {
            return SpoolerError{last_error()};
        }
        if (!bytes.empty() &&
            cupsWriteRequestData(open.http, bytes.data(), bytes.size()) != HTTP_STATUS_CONTINUE) {
            cupsFinishDocument(open.http, open.name.c_str());
            return SpoolerError{last_error()};
        }
        if (cupsFinishDocument(open.http, open.name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
            return SpoolerError{last_error()};
        }
        open.document_sent = true;
        return success();
    }

    const std::string server_;
    std::mutex mutex_;
    std::map<HandleId, std::unique_ptr<OpenPrinter>> handles_;
    HandleId next_id_ = 1;
};

}  // namespace

std::shared_ptr<Spooler> make_cups_spooler(std::string server) {
    return std::make_shared<CupsSpooler>(std::move(server));
}

std::shared_ptr<Spooler> system_spooler() {
    static const std::shared_ptr<Spooler> spooler = make_cups_spooler();
    return spooler;
}

}  // namespace agent::printing
