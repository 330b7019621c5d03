// What this process knows of the printers its purges have paused: which purge is under way, and
// which resume the spooler has not confirmed. The marker file (paused_marker.h) carries the same
// fact to the user's other processes and to the next start; the heal and the way out that use
// both are PrinterService's, in paused_printers.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace agent::printing {

// The printers a purge has paused and whose resume the spooler has not yet confirmed. The process
// must not end between the pause and the resume: the spooler keeps the pause, and every later
// job would then fail its readiness check (PausedMarker carries the same fact across processes).
class PausedPrinters {
public:
    // Before the pause call; false once closed: the purge then leaves the printer running.
    bool pausing(const std::string& printer);
    // The pause that `pausing` let begin is not made after all (the marker could not name the
    // printer): as if it had never been asked for.
    void pause_withdrawn(const std::string& printer);
    // After the pause call; `answered` tells whether the spooler confirmed the pause. One it did
    // not confirm may have been given up at the call's bound and still reach the spooler.
    void paused(const std::string& printer, bool answered);
    // The purge that `pausing` let pause `printer` has ended; `resumed` tells whether the spooler
    // confirmed its resume. An unconfirmed one stays held until `resumed` below.
    void purge_ended(const std::string& printer, bool resumed);
    // The spooler confirmed a resume of `printer` outside its purge.
    void resumed(const std::string& printer);
    // Whether a purge under way has `printer` paused.
    bool in_purge(const std::string& printer);
    // Printers whose resume was not confirmed, and no purge is under way on.
    std::vector<std::string> unresumed();
    // Whether a pause call on `printer` is under way, or the last one was not confirmed and no
    // resume behind it has been confirmed since.
    bool pause_unsettled(const std::string& printer);
    // No pause begins from now on. Waits until no pause call is under way, until `deadline` at
    // most, and gives the printers that a purge under way has paused, each once.
    std::vector<std::string> close(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    int pausing_ = 0;
    std::multiset<std::string> held_;
    std::set<std::string> unresumed_;
    std::multiset<std::string> in_call_;  // pause calls under way
    std::set<std::string> unconfirmed_;   // last pause call not confirmed
};

}  // namespace agent::printing
