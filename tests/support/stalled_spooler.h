// The fake spooler with a gate in front of it, for tests of a spooler that stops answering in the
// middle of a print or a purge: a chosen call blocks until the test lets it answer.
#pragma once

#include "fake_spooler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace agent::test {

// The fake spooler with a gate: the chosen call (by its name in FakeSpooler's record, e.g.
// "set_printer pause", and its occurrence, or every occurrence) blocks until the test opens the
// gate, then answers, or fails when `fail_late` is set (the spooler answered, too late, with an
// error). Calls named in `refused` fail at once, each time.
class StalledSpooler final : public spooler::Spooler {
public:
    explicit StalledSpooler(std::shared_ptr<FakeSpooler> fake) : fake_(std::move(fake)) {}

    // A new gate: closed until the next answer_again.
    void stall(std::string call, int occurrence = 1, bool fail_late = false) {
        std::lock_guard lock(mutex_);
        stall_call_ = std::move(call);
        stall_at_ = occurrence;
        seen_ = 0;
        fail_late_ = fail_late;
        open_ = false;
        stalled_ = false;
    }
    void refuse(std::string call) {
        std::lock_guard lock(mutex_);
        refused_.insert(std::move(call));
    }
    void answer_again() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            refused_.clear();
        }
        opened_.notify_all();
    }
    bool stalled() {
        std::lock_guard lock(mutex_);
        return stalled_;
    }
    void wait_stalled() {
        while (!stalled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Called from a hook: is the printer named in the marker while it is being paused?
    std::function<void()> on_pause;
    // Called once a document has reached the queue.
    std::function<void()> on_submitted;

    spooler::Expected<spooler::HandleId> open_printer(std::string_view name,
                                                      spooler::Access access) override {
        if (auto e = pass("open")) {
            return *e;
        }
        return fake_->open_printer(name, access);
    }
    spooler::Status close_printer(spooler::HandleId h) override {
        bool purge_handle = false;
        {
            std::lock_guard lock(mutex_);
            purge_handle = resumed_on_.erase(h) != 0;
        }
        // "close of the purge": the handle that paused and resumed the printer.
        if (auto e = pass(purge_handle ? "close of the purge" : "close")) {
            fake_->close_printer(h);
            return *e;
        }
        return fake_->close_printer(h);
    }
    spooler::Expected<spooler::PrinterInfo> get_printer(spooler::HandleId h) override {
        if (auto e = pass("get_printer")) {
            return *e;
        }
        return fake_->get_printer(h);
    }
    spooler::Expected<std::vector<spooler::JobInfo>> enum_jobs(spooler::HandleId h) override {
        if (auto e = pass("enum_jobs")) {
            return *e;
        }
        return fake_->enum_jobs(h);
    }
    spooler::Status set_job(spooler::HandleId h, std::uint32_t id, spooler::JobCommand c) override {
        if (auto e = pass(c == spooler::JobCommand::cancel ? "set_job cancel" : "set_job delete")) {
            return *e;
        }
        return fake_->set_job(h, id, c);
    }
    spooler::Status set_printer(spooler::HandleId h, spooler::PrinterCommand c) override {
        const char* names[] = {"", "set_printer pause", "set_printer resume", "set_printer purge"};
        if (c == spooler::PrinterCommand::pause && on_pause) {
            on_pause();
        }
        if (auto e = pass(names[static_cast<int>(c)])) {
            return *e;
        }
        if (c == spooler::PrinterCommand::resume) {
            std::lock_guard lock(mutex_);
            resumed_on_.insert(h);
        }
        return fake_->set_printer(h, c);
    }
    spooler::Expected<std::vector<std::string>> enum_printers() override {
        if (auto e = pass("enum_printers")) {
            return *e;
        }
        return fake_->enum_printers();
    }
    spooler::Expected<std::uint32_t> start_doc(spooler::HandleId h, std::string_view n,
                                               std::string_view t) override {
        if (auto e = pass("start_doc")) {
            return *e;
        }
        return fake_->start_doc(h, n, t);
    }
    spooler::Status start_page(spooler::HandleId h) override { return fake_->start_page(h); }
    spooler::Status write(spooler::HandleId h, std::string_view b) override {
        return fake_->write(h, b);
    }
    spooler::Status end_page(spooler::HandleId h) override { return fake_->end_page(h); }
    spooler::Status end_doc(spooler::HandleId h) override {
        if (auto e = pass("end_doc")) {
            return *e;
        }
        spooler::Status ended = fake_->end_doc(h);
        if (ended && on_submitted) {
            on_submitted();
        }
        return ended;
    }

private:
    std::optional<spooler::SpoolerError> pass(const std::string& call) {
        std::unique_lock lock(mutex_);
        if (refused_.count(call) != 0) {
            return spooler::SpoolerError{"sem resposta: " + call};
        }
        // Occurrence 0 stalls every call of that name.
        if (call != stall_call_ || (++seen_ != stall_at_ && stall_at_ != 0)) {
            return std::nullopt;
        }
        stalled_ = true;
        opened_.wait(lock, [&] { return open_; });
        if (fail_late_) {
            return spooler::SpoolerError{"resposta tardia com erro: " + call};
        }
        return std::nullopt;
    }

    std::shared_ptr<FakeSpooler> fake_;
    std::mutex mutex_;
    std::condition_variable opened_;
    std::string stall_call_;
    int stall_at_ = 0;
    int seen_ = 0;
    bool fail_late_ = false;
    bool open_ = false;
    bool stalled_ = false;
    std::set<std::string> refused_;
    std::set<spooler::HandleId> resumed_on_;
};

}  // namespace agent::test
