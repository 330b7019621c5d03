// A spooler whose calls may block without end, made into one whose callers wait a limited
// time (BoundedCalls): each printer handle is a lane of its own, the printer enumeration another,
// opening a printer waits on nothing. Ending a document, closing a handle and resuming a printer
// are never dropped: they wait behind a hung call on their handle and run when it ends. A printer
// opened after its caller gave up on it is closed there and then.
#pragma once

#include "bounded_calls.h"
#include "spooler.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace agent::spooler {

// The failure that a call which did not answer in time reports, given the call's name.
using TimeoutError = std::function<SpoolerError(const char* function)>;

std::shared_ptr<Spooler> make_bounded_spooler(std::shared_ptr<Spooler> inner,
                                              std::chrono::milliseconds limit,
                                              std::size_t max_threads, TimeoutError timeout_error);

// What the bounded spooler's calls hold now: calls given up and not yet ended, and worker
// threads. Nothing for another spooler.
struct BoundedState {
    std::size_t abandoned = 0;
    std::size_t threads = 0;
};
std::optional<BoundedState> bounded_state(const Spooler& spooler);

}  // namespace agent::spooler
