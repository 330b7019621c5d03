/*
 * Gives each open printer a single owning handle; a null `spooler_` marks one with nothing left to
 * close.
 */
#include "spooler.h"

namespace agent::spooler {

Expected<PrinterHandle> PrinterHandle::open(Spooler& spooler, std::string_view name,
                                            Access access) {
    auto id = spooler.open_printer(name, access);
    if (!id) {
        return SpoolerError{id.error()};
    }
    return PrinterHandle(spooler, id.value());
}

PrinterHandle& PrinterHandle::operator=(PrinterHandle&& other) noexcept {
    if (this != &other) {
        // Closes the printer held so far before its id is overwritten and lost.
        close();
        spooler_ = std::exchange(other.spooler_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

Status PrinterHandle::close() {
    if (spooler_ == nullptr) {
        return success();
    }
    // Cleared before the call, so the destructor does not repeat a close that failed.
    Spooler* spooler = std::exchange(spooler_, nullptr);
    return spooler->close_printer(id_);
}

}  // namespace agent::spooler
