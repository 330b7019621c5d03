/*
 * Passes printer, job and document requests to the Windows print spooler and turns the answers
 * into the agent's own types. A failed call becomes a SpoolerError worded from the thread's last
 * error. The calling object holds no state, so the handle is what links its calls: open_printer
 * gives it, close_printer ends it, and a print job runs start_doc, start_page, write, end_page,
 * end_doc in between. Code elsewhere reaches these calls through system_spooler(), which puts a
 * time limit around them.
 */
#include "base/win32_text.h"
#include "bounded_spooler.h"
#include "enumeration.h"
#include "spooler.h"

// clang-format off
#include <windows.h>
#include <winspool.h>
// clang-format on

#include <chrono>
#include <string>
#include <vector>

namespace agent::spooler {

namespace {

using base::narrow;
using base::widen;

// "(code, 'Function', 'System text')": the call's own error as the system words it.
SpoolerError last_error(const char* function, DWORD code = GetLastError()) {
    // The default argument has read the error code before this body starts, so nothing done here
    // to look up the text can overwrite it. The enumerations pass their code explicitly, because
    // it was read earlier, inside enumerate().
    const std::string message = base::error_text(code);
    return SpoolerError{"(" + std::to_string(code) + ", '" + function + "', '" + message + "')"};
}

HANDLE handle_of(HandleId id) {
    return reinterpret_cast<HANDLE>(id);
}

// An Enum* call of the spooler, `call(buffer, size, &needed, &returned)`, as enumerate() makes
// it: the thread's last error cleared before, and read after.
template <typename Call>
EnumerationCalls enumeration(Call call) {
    // `call` itself is copied in, but the lambdas handed over by enum_jobs and enum_printers
    // capture their locals by reference: the result must be used up before those methods return.
    return {[call](unsigned char* buf, std::uint32_t size, std::uint32_t& needed,
                   std::uint32_t& returned) {
                // DWORD is unsigned long, a different type from std::uint32_t even at equal size,
                // so the API gets pointers to locals and the values are copied out, on failure
                // too, when `needed` carries the size to allocate.
                DWORD n = 0;
                DWORD r = 0;
                SetLastError(ERROR_SUCCESS);
                const BOOL ok = call(buf, static_cast<DWORD>(size), &n, &r);
                needed = n;
                returned = r;
                return ok != FALSE;
            },
            [] { return static_cast<std::uint32_t>(GetLastError()); }};
}

// The calls' bound (bounded_spooler.h): a caller waits CALL_LIMIT at most, also against a print
// system that takes the connection and never answers, so the pipeline's waits stay bounded and
// the printer monitor, which runs on the connection loop, holds up keep-alive for CALL_LIMIT at
// most. At most MAX_THREADS workers ever run the calls, long-lived.
constexpr std::chrono::seconds CALL_LIMIT{3};
constexpr std::size_t MAX_THREADS = 6;

// The spooler's own calls, each blocking for as long as the spooler takes.
class Win32Calls final : public Spooler {
public:
    Expected<HandleId> open_printer(std::string_view name, Access access) override {
        std::wstring wide = widen(name);
        HANDLE h = nullptr;
        BOOL ok = FALSE;
        // Full access has to be asked for explicitly. Without defaults the spooler opens the
        // printer with its ordinary rights, which an account that doesn't administer the printer
        // can obtain as well.
        if (access == Access::administrator) {
            PRINTER_DEFAULTSW defaults{};
            defaults.pDatatype = nullptr;
            defaults.pDevMode = nullptr;
            defaults.DesiredAccess = PRINTER_ALL_ACCESS;
            ok = OpenPrinterW(wide.data(), &h, &defaults);
        } else {
            ok = OpenPrinterW(wide.data(), &h, nullptr);
        }
        if (!ok) {
            return last_error("OpenPrinter");
        }
        // The caller owns the handle from here and has to give it back through close_printer;
        // nothing in this class keeps track of it.
        return reinterpret_cast<HandleId>(h);
    }

    Status close_printer(HandleId handle) override {
        if (!ClosePrinter(handle_of(handle))) {
            return last_error("ClosePrinter");
        }
        return success();
    }

    Expected<PrinterInfo> get_printer(HandleId handle) override {
        DWORD needed = 0;
        // This call is meant to fail: with no buffer it only reports the size. The result is
        // therefore ignored, and a size still at 0 shows that it failed for another reason, such
        // as a bad handle.
        GetPrinterW(handle_of(handle), 2, nullptr, 0, &needed);
        if (needed == 0) {
            return last_error("GetPrinter");
        }
        // The size is in bytes and exceeds sizeof(PRINTER_INFO_2W), since the strings the
        // structure points to lie in the same buffer. If the data grows between the two calls, the
        // second one fails and that error is returned.
        std::vector<BYTE> buf(needed);
        if (!GetPrinterW(handle_of(handle), 2, buf.data(), needed, &needed)) {
            return last_error("GetPrinter");
        }
        const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
        // Only the two numbers are copied out; the structure's pointers lead into `buf` and die
        // with it.
        return PrinterInfo{info->Status, info->Attributes};
    }

    Expected<std::vector<JobInfo>> enum_jobs(HandleId handle) override {
        const EnumerationCalls calls = enumeration([&](BYTE* buf, DWORD size, DWORD* n, DWORD* r) {
            // Starts at the first job in the queue and asks for MAX_JOBS at most, so later jobs in
            // a longer queue are not reported. Level 1 must match the JOB_INFO_1W cast below.
            return EnumJobsW(handle_of(handle), 0, static_cast<DWORD>(MAX_JOBS), 1, buf, size, n,
                             r);
        });
        std::uint32_t error = 0;
        const auto filled = enumerate(calls, error);
        if (!filled) {
            return last_error("EnumJobs", error);
        }
        std::vector<JobInfo> jobs;
        const auto* entries = reinterpret_cast<const JOB_INFO_1W*>(filled->bytes.data());
        for (DWORD i = 0; i < filled->count; ++i) {
            jobs.push_back({entries[i].JobId, entries[i].Status});
        }
        return jobs;
    }

    Status set_job(HandleId handle, std::uint32_t job_id, JobCommand command) override {
        // Level 0 with no job data leaves the job's settings alone and carries out just the
        // command.
        if (!SetJobW(handle_of(handle), job_id, 0, nullptr, static_cast<DWORD>(command))) {
            return last_error("SetJob");
        }
        return success();
    }

    Status set_printer(HandleId handle, PrinterCommand command) override {
        if (!SetPrinterW(handle_of(handle), 0, nullptr, static_cast<DWORD>(command))) {
            return last_error("SetPrinter");
        }
        return success();
    }

    Expected<std::vector<std::string>> enum_printers() override {
        // Covers printers installed on this machine and the network printers the current user has
        // connected to.
        const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        const EnumerationCalls calls = enumeration([&](BYTE* buf, DWORD size, DWORD* n, DWORD* r) {
            return EnumPrintersW(flags, nullptr, 2, buf, size, n, r);
        });
        std::uint32_t error = 0;
        const auto filled = enumerate(calls, error);
        if (!filled) {
            return last_error("EnumPrinters", error);
        }
        std::vector<std::string> names;
        const auto* entries = reinterpret_cast<const PRINTER_INFO_2W*>(filled->bytes.data());
        for (DWORD i = 0; i < filled->count; ++i) {
            // pPrinterName points into the enumeration's buffer, so the name is converted to a
            // string of its own while `filled` is still alive.
            names.push_back(narrow(entries[i].pPrinterName));
        }
        return names;
    }

    Expected<std::uint32_t> start_doc(HandleId handle, std::string_view doc_name,
                                      std::string_view datatype) override {
        // The structure below holds bare pointers into these two strings, which must therefore
        // outlive the StartDocPrinterW call.
        auto name = widen(doc_name);
        auto type = widen(datatype);
        DOC_INFO_1W info{};
        info.pDocName = name.data();
        // No output file: the document goes to the printer's own port.
        info.pOutputFile = nullptr;
        info.pDatatype = type.data();
        const DWORD job = StartDocPrinterW(handle_of(handle), 1, reinterpret_cast<LPBYTE>(&info));
        // The call returns the new job's ID, and 0 is its failure value, never a job.
        if (job == 0) {
            return last_error("StartDocPrinter");
        }
        return static_cast<std::uint32_t>(job);
    }

    Status start_page(HandleId handle) override {
        if (!StartPagePrinter(handle_of(handle))) {
            return last_error("StartPagePrinter");
        }
        return success();
    }

    Status write(HandleId handle, std::string_view bytes) override {
        // WritePrinter takes a non-const pointer, hence the copy of the caller's read-only view.
        std::string data(bytes);
        DWORD written = 0;
        if (!WritePrinter(handle_of(handle), data.data(), static_cast<DWORD>(data.size()),
                          &written)) {
            return last_error("WritePrinter");
        }
        // The call can succeed having taken only part of the data. That counts as a failure
        // without a system code: 512 bytes taken out of 4096 give "WritePrinter: 512 de 4096 bytes
        // escritos".
        if (written != data.size()) {
            return SpoolerError{"WritePrinter: " + std::to_string(written) + " de " +
                                std::to_string(data.size()) + " bytes escritos"};
        }
        return success();
    }

    Status end_page(HandleId handle) override {
        if (!EndPagePrinter(handle_of(handle))) {
            return last_error("EndPagePrinter");
        }
        return success();
    }

    Status end_doc(HandleId handle) override {
        if (!EndDocPrinter(handle_of(handle))) {
            return last_error("EndDocPrinter");
        }
        return success();
    }
};

}  // namespace

std::shared_ptr<Spooler> system_spooler() {
    // Built once, on first use, and shared by every caller, so that MAX_THREADS bounds the workers
    // for the whole process and not per caller. With `function` as "GetPrinter", the time-out
    // error reads "(1460, 'GetPrinter', 'sem resposta do spooler em 3 s')".
    static const std::shared_ptr<Spooler> spooler =
        make_bounded_spooler(std::make_shared<Win32Calls>(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(CALL_LIMIT),
                             MAX_THREADS, [](const char* function) {
                                 // Worded here rather than by FormatMessage: the system's message
                                 // lookup takes the loader lock, which the abandoned call may hold
                                 // (a spooler call can load a printer driver).
                                 return SpoolerError{"(" + std::to_string(ERROR_TIMEOUT) + ", '" +
                                                     function + "', 'sem resposta do spooler em " +
                                                     std::to_string(CALL_LIMIT.count()) + " s')"};
                             });
    return spooler;
}

}  // namespace agent::spooler
