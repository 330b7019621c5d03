// The private scheduler and the printer emulator with the queues the printing tests share:
// "recibo" prints to the emulator, "pausada" does too but is disabled.
#pragma once

#include "cups_scheduler.h"
#include "printer_emulator.h"

#include <string>

namespace agent::test {

struct CupsQueues {
    CupsQueues() {
        scheduler.add_raw_queue("recibo", emulator.device_uri());
        scheduler.add_raw_queue("pausada", emulator.device_uri());
        scheduler.disable("pausada");
    }

    // A queue whose device refuses every connection.
    void add_unreachable(const std::string& name) {
        scheduler.add_raw_queue(name, "socket://127.0.0.1:" + std::to_string(refused_port()));
    }

    CupsScheduler scheduler;
    PrinterEmulator emulator;
};

}  // namespace agent::test
