// The print spooler as the printing logic sees it: the nine calls it needs, whatever system
// spooler is behind them. Backends: cups*.cpp (CUPS, through IPP), win32.cpp
// (the Windows spooler). Every backend reports printer and job status in the Windows bit values
// below, so the logic above is written once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace agent::spooler {

// Printer Status bits.
inline constexpr std::uint32_t PRINTER_STATUS_PAUSED = 0x1;
inline constexpr std::uint32_t PRINTER_STATUS_ERROR = 0x2;
inline constexpr std::uint32_t PRINTER_STATUS_PAPER_JAM = 0x8;
inline constexpr std::uint32_t PRINTER_STATUS_PAPER_OUT = 0x10;
inline constexpr std::uint32_t PRINTER_STATUS_OFFLINE = 0x80;
inline constexpr std::uint32_t PRINTER_STATUS_PRINTING = 0x400;
inline constexpr std::uint32_t PRINTER_STATUS_NOT_AVAILABLE = 0x1000;
inline constexpr std::uint32_t PRINTER_STATUS_DOOR_OPEN = 0x400000;

// Printer Attributes bits.
inline constexpr std::uint32_t PRINTER_ATTRIBUTE_SHARED = 0x8;
inline constexpr std::uint32_t PRINTER_ATTRIBUTE_NETWORK = 0x10;
inline constexpr std::uint32_t PRINTER_ATTRIBUTE_LOCAL = 0x40;

// Job Status bits.
inline constexpr std::uint32_t JOB_STATUS_PAUSED = 0x1;
inline constexpr std::uint32_t JOB_STATUS_ERROR = 0x2;
inline constexpr std::uint32_t JOB_STATUS_DELETING = 0x4;
inline constexpr std::uint32_t JOB_STATUS_SPOOLING = 0x8;
inline constexpr std::uint32_t JOB_STATUS_PRINTING = 0x10;
inline constexpr std::uint32_t JOB_STATUS_OFFLINE = 0x20;
inline constexpr std::uint32_t JOB_STATUS_PAPEROUT = 0x40;
inline constexpr std::uint32_t JOB_STATUS_PRINTED = 0x80;
inline constexpr std::uint32_t JOB_STATUS_DELETED = 0x100;
inline constexpr std::uint32_t JOB_STATUS_BLOCKED_DEVQ = 0x200;
inline constexpr std::uint32_t JOB_STATUS_USER_INTERVENTION = 0x400;
inline constexpr std::uint32_t JOB_STATUS_RESTART = 0x800;
inline constexpr std::uint32_t JOB_STATUS_COMPLETE = 0x1000;

inline constexpr std::uint32_t JOB_ERROR_MASK = 0x662;
inline constexpr std::uint32_t JOB_DONE_MASK = 0x1180;

// How many queue entries one enumeration returns at most.
inline constexpr std::size_t MAX_JOBS = 100;

enum class Access {
    standard,       // OpenPrinter without defaults
    administrator,  // PRINTER_ALL_ACCESS (0xF000C): pause, purge, resume, other users' jobs
};

enum class JobCommand : std::uint32_t { cancel = 3, remove = 5 };
enum class PrinterCommand : std::uint32_t { pause = 1, resume = 2, purge = 3 };

struct PrinterInfo {
    std::uint32_t status = 0;
    std::uint32_t attributes = 0;
};

struct JobInfo {
    std::uint32_t job_id = 0;
    std::uint32_t status = 0;
    bool operator==(const JobInfo&) const = default;
};

// A failed spooler call, with the system's own text for the log.
struct SpoolerError {
    std::string message;
};

// A value or the spooler's error.
template <class T>
class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
    Expected(SpoolerError error) : v_(std::move(error)) {}
    bool ok() const { return std::holds_alternative<T>(v_); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(v_); }
    const T& value() const { return std::get<T>(v_); }
    T* operator->() { return &value(); }
    const std::string& error() const { return std::get<SpoolerError>(v_).message; }

private:
    std::variant<T, SpoolerError> v_;
};

using Status = Expected<std::monostate>;
inline Status success() {
    return Status(std::monostate{});
}

// Identifies an open printer within its spooler.
using HandleId = std::uintptr_t;

class Spooler {
public:
    virtual ~Spooler() = default;

    virtual Expected<HandleId> open_printer(std::string_view name, Access access) = 0;
    virtual Status close_printer(HandleId handle) = 0;
    virtual Expected<PrinterInfo> get_printer(HandleId handle) = 0;
    // The first MAX_JOBS entries of the queue.
    virtual Expected<std::vector<JobInfo>> enum_jobs(HandleId handle) = 0;
    virtual Status set_job(HandleId handle, std::uint32_t job_id, JobCommand command) = 0;
    virtual Status set_printer(HandleId handle, PrinterCommand command) = 0;
    // Local printers and connections, in the spooler's order.
    virtual Expected<std::vector<std::string>> enum_printers() = 0;

    // A raw document: start (named, with a datatype such as "RAW"), one write, end. A handle
    // closed between start and end abandons the document.
    virtual Expected<std::uint32_t> start_doc(HandleId handle, std::string_view doc_name,
                                              std::string_view datatype) = 0;
    virtual Status start_page(HandleId handle) = 0;
    virtual Status write(HandleId handle, std::string_view bytes) = 0;
    virtual Status end_page(HandleId handle) = 0;
    virtual Status end_doc(HandleId handle) = 0;
};

// An open printer. Owns the handle only once the open succeeded; closes it when dropped.
class PrinterHandle {
public:
    static Expected<PrinterHandle> open(Spooler& spooler, std::string_view name, Access access);

    PrinterHandle(PrinterHandle&& other) noexcept
        : spooler_(std::exchange(other.spooler_, nullptr)), id_(other.id_) {}
    PrinterHandle& operator=(PrinterHandle&& other) noexcept;
    PrinterHandle(const PrinterHandle&) = delete;
    PrinterHandle& operator=(const PrinterHandle&) = delete;
    ~PrinterHandle() { close(); }

    HandleId id() const { return id_; }
    Spooler& spooler() const { return *spooler_; }

    // Closes now and reports the outcome; later calls do nothing.
    Status close();

private:
    PrinterHandle(Spooler& spooler, HandleId id) : spooler_(&spooler), id_(id) {}
    Spooler* spooler_;
    HandleId id_;
};

// The word that names the spooler interface in log lines.
inline constexpr std::string_view SPOOLER_INTERFACE_NAME = "Spooler";

// The system's spooler, or nothing where this build has none (the unavailable mode). Created
// once, on first use.
std::shared_ptr<Spooler> system_spooler();

}  // namespace agent::spooler
