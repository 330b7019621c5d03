// Fakes of the orchestrator's GUI, tray and settings-window seams, for headless tests.
#pragma once

#include "orchestrator/agent.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace agent::test {

// A GUI loop that is a plain queue, run by whoever calls run().
class FakeGui final : public orchestrator::GuiDispatcher {
public:
    // Notifies after the lock is released, so the woken loop does not run straight into a held
    // mutex. Work that is itself running in run() may call this.
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        changed_.notify_all();
    }
    void run() override {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                // An empty queue after the wait means quit_ is set. Work posted after that is
                // still run before the loop returns, since the queue is looked at first.
                if (queue_.empty()) {
                    return;
                }
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, because the work may call post() or quit(), which take the
            // same non-recursive mutex.
            work();
        }
    }
    // Quitting is itself queued, so it takes effect in order. With A posted, then quit(), then B
    // before the loop gets there, A runs, the quit item clears B, and run() returns.
    void quit() override {
        post([this] {
            std::lock_guard lock(mutex_);
            quit_ = true;
            queue_.clear();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
};

// Records what the agent tells the tray; start blocks until stop, like the real one, and runs
// the menu actions chosen meanwhile on its thread.
class FakeTray final : public orchestrator::TrayPort {
public:
    explicit FakeTray(orchestrator::TrayCallbacks given) : callbacks(std::move(given)) {}
    void start() override {
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        // Holds the lock except while an action runs. A stop is checked before the queue, so
        // actions still waiting when it arrives are dropped.
        for (;;) {
            changed_.wait(lock, [&] { return stopped_ || !chosen_.empty(); });
            if (stopped_) {
                return;
            }
            const std::function<void()> action = std::move(chosen_.front());
            chosen_.pop_front();
            // Released for the action, which may call back into stop(), notify() or set_status(),
            // and those lock mutex_. The action was moved out of the deque first, so choose() can
            // change the deque meanwhile.
            lock.unlock();
            action();
            lock.lock();
        }
    }
    // A menu action, run on the tray thread as a click in the menu runs it.
    void choose(std::function<void()> action) {
        {
            std::lock_guard lock(mutex_);
            chosen_.push_back(std::move(action));
        }
        changed_.notify_all();
    }
    // Waits until the tray thread runs: everything the agent set up before it is visible then.
    void wait_started() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }
    // stopped_ stays set, so a start() that comes after this returns without waiting.
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            calls_.push_back("stop");
        }
        changed_.notify_all();
    }
    void set_status(const std::string& status) override { record("status " + status); }
    void set_printer_status(bool ready, const std::string& name) override {
        record(std::string("printer ") + (ready ? "ready " : "offline ") + name);
    }
    void notify(const std::string& title, const std::string& message) override {
        record("notify " + title + " | " + message);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    orchestrator::TrayCallbacks callbacks;

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable so that the const calls() can lock it. The same mutex guards the flags, the chosen
    // actions and the recorded calls, but not the public callbacks.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool started_ = false;
    std::deque<std::function<void()>> chosen_;
    std::vector<std::string> calls_;
};

// Shows nothing: it keeps the statuses it is given and the callbacks of the latest show(), which a
// test can invoke as the window's buttons would.
class FakeConfigWindow final : public orchestrator::ConfigWindowOpener {
public:
    void show(const config::AgentConfig&, const std::string& status,
              std::function<void(config::AgentConfig)> save,
              std::function<base::Outcome(std::string)> test_print,
              std::function<void()> test_connection) override {
        std::lock_guard lock(mutex_);
        shows.push_back(status);
        // A later show() replaces the three callbacks, while shows and updates keep growing.
        on_save = std::move(save);
        on_test_print = std::move(test_print);
        on_test_connection = std::move(test_connection);
    }
    void update_status(const std::string& status) override {
        std::lock_guard lock(mutex_);
        updates.push_back(status);
    }
    std::size_t show_count() const {
        std::lock_guard lock(mutex_);
        return shows.size();
    }

    // Public like the fields it guards: a test that reads them directly while another thread may
    // call show() or update_status() has to lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> shows;
    std::vector<std::string> updates;
    std::function<void(config::AgentConfig)> on_save;
    std::function<base::Outcome(std::string)> on_test_print;
    std::function<void()> on_test_connection;
};

}  // namespace agent::test
