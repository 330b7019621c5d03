// The (ok, message) pair that operations with a user-visible result return instead of throwing.
#pragma once

#include <string>

namespace agent::base {

struct Outcome {
    bool ok = false;
    std::string message;

    static Outcome success(std::string message = {}) { return {true, std::move(message)}; }
    static Outcome failure(std::string message) { return {false, std::move(message)}; }
    bool operator==(const Outcome&) const = default;
};

}  // namespace agent::base
