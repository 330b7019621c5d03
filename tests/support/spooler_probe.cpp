// Prints what the CUPS backend makes of a scheduler's printers and jobs: a tool for checking the
// status mapping by hand (CUPS_SERVER=/path/to/socket spooler_probe).
#include "spooler/cups.h"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace agent::spooler;
    auto spooler = make_cups_spooler(argc > 1 ? argv[1] : "");
    auto printers = spooler->enum_printers();
    if (!printers) {
        std::printf("enum_printers: %s\n", printers.error().c_str());
        return 1;
    }
    for (const auto& name : printers.value()) {
        auto handle = PrinterHandle::open(*spooler, name, Access::standard);
        if (!handle) {
            std::printf("%s: open: %s\n", name.c_str(), handle.error().c_str());
            continue;
        }
        auto info = spooler->get_printer(handle->id());
        auto jobs = spooler->enum_jobs(handle->id());
        std::printf("%s: status=0x%x attrs=0x%x\n", name.c_str(), info ? info->status : 0u,
                    info ? info->attributes : 0u);
        if (jobs) {
            for (const auto& job : jobs.value()) {
                std::printf("  job %u status=0x%04x\n", job.job_id, job.status);
            }
        }
    }
    return 0;
}
