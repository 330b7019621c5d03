/*
 * Keeps a registry of the live ServerLog objects and prints their logs when a test fails. A log
 * enters it on construction and leaves it on destruction; the listener prints those still
 * registered when a failed test ends, and the destructor prints its own. The registry's mutex is
 * held while the listener calls the read functions, so these must not create or destroy a
 * ServerLog.
 */
#include "server_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <vector>

namespace agent::test {
namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::vector<const ServerLog*>& registry() {
    static std::vector<const ServerLog*> logs;
    return logs;
}

// Prints the logs of the servers still running when a test ends failed: those that outlive
// their tests. (A test's own fixtures have printed from their destructors by then.)
class PrintOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!info.result()->Failed()) {
            return;
        }
        std::lock_guard lock(registry_mutex());
        for (const ServerLog* log : registry()) {
            log->print();
        }
    }
};

void install_listener() {
    static std::once_flag once;
    // The listener list takes ownership of the object, so it is not deleted here.
    std::call_once(
        once, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new PrintOnFailure); });
}

bool current_test_failed() {
    // There is no current test while a suite is being torn down, so a log shared by the suite does
    // not print again when it is destroyed.
    return ::testing::UnitTest::GetInstance()->current_test_info() != nullptr &&
           ::testing::Test::HasFailure();
}

}  // namespace

ServerLog::ServerLog(std::string what, std::function<std::string()> read)
    : what_(std::move(what)), read_(std::move(read)) {
    install_listener();
    std::lock_guard lock(registry_mutex());
    registry().push_back(this);
}

ServerLog::~ServerLog() {
    {
        std::lock_guard lock(registry_mutex());
        auto& logs = registry();
        logs.erase(std::remove(logs.begin(), logs.end(), this), logs.end());
    }
    if (current_test_failed()) {
        print();
    }
}

void ServerLog::print() const {
    std::string text;
    try {
        text = read_();
    } catch (const std::exception& e) {
        // print also runs from the destructor, where an escaping exception would end the program.
        text = std::string("(not readable: ") + e.what() + ")\n";
    }
    std::cerr << "----- " << what_ << " -----\n" << last_lines(text, MAX_LINES);
    if (!text.empty() && text.back() != '\n') {
        std::cerr << '\n';
    }
    std::cerr << "----- end of " << what_ << " -----\n" << std::flush;
}

std::string last_lines(const std::string& text, std::size_t max_lines) {
    std::vector<std::size_t> starts{0};  // where each line begins
    // A newline at the very end starts no line: "a\nb\n" gives the starts 0 and 2. With max_lines
    // 1, left_out is 1 and "b\n" is kept.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\n') {
            starts.push_back(i + 1);
        }
    }
    if (text.empty() || starts.size() <= max_lines) {
        return text;
    }
    const std::size_t left_out = starts.size() - max_lines;
    return "(" + std::to_string(left_out) + " earlier lines left out)\n" +
           text.substr(starts[left_out]);
}

}  // namespace agent::test
