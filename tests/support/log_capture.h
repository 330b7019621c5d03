// Collects the records that reach the root logger while it lives, in the file line format.
#pragma once

#include "base/logging.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace agent::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages as "LEVEL logger: text".
    std::vector<std::string> messages() const;
    // How many messages contain `needle`.
    std::size_t count(std::string_view needle) const;
    std::string joined() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace agent::test
