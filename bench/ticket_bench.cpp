// Building the byte streams of a full ticket (every field at its limit, with a QR code) in both
// receipt layouts. Run a Release build: cmake --preset bench && cmake --build --preset bench
// && build/bench/bench/ticket_bench
#include "escpos/classic_layout.h"
#include "escpos/default_layout.h"
#include "escpos/driver.h"

#include <benchmark/benchmark.h>

namespace {

using agent::escpos::TicketData;

TicketData full_ticket() {
    std::string services;
    while (services.size() < 400) {
        services += "Atendimento preferencial ção ";
    }
    return TicketData{{"header", std::string(50, 'H') + std::string("ÇÃÕÉ") + std::string(46, 'h')},
                      {"code", "PREF-" + std::string(45, '9')},
                      {"services", services},
                      {"created_date", "16/12/2026 09:30:00 - Unidade Centro - Guichê 12"},
                      {"footer", std::string(100, 'F')},
                      {"qrcode", "https://fila.example/t/" + std::string(477, 'q')}};
}

void ClassicStream(benchmark::State& state) {
    const TicketData ticket = full_ticket();
    for (auto _ : state) {
        benchmark::DoNotOptimize(agent::escpos::build_classic_ticket(ticket));
    }
}
BENCHMARK(ClassicStream);

void DefaultStream(benchmark::State& state) {
    const TicketData ticket = full_ticket();
    const auto profile =
        agent::escpos::CapabilityDatabase::parse(agent::escpos::CapabilityDatabase::builtin_text())
            .profile("TM-T20II");
    for (auto _ : state) {
        agent::escpos::EscposStream stream(profile);
        agent::escpos::format_ticket(stream, ticket);
        benchmark::DoNotOptimize(stream.bytes());
    }
}
BENCHMARK(DefaultStream);

}  // namespace

BENCHMARK_MAIN();
