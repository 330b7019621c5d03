// The two-call enumeration of the Windows spooler (EnumJobs, EnumPrinters): a first call asks
// for the buffer size, a second fills a buffer of that size. Kept free of Windows types so the
// sequence can be exercised anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace agent::spooler {

// ERROR_INSUFFICIENT_BUFFER.
inline constexpr std::uint32_t ENUM_BUFFER_TOO_SMALL = 122;

struct EnumerationCalls {
    // One enumeration call into `buffer` of `size` bytes (null and 0 for the size query): true
    // on success; sets the bytes needed and the number of entries returned.
    std::function<bool(unsigned char* buffer, std::uint32_t size, std::uint32_t& needed,
                       std::uint32_t& returned)>
        call;
    // The thread's last error code (GetLastError).
    std::function<std::uint32_t()> last_error;
};

struct EnumeratedBuffer {
    std::vector<unsigned char> bytes;
    std::uint32_t count = 0;
};

// The filled buffer and its number of entries, or nothing with the failing call's error code in
// `error`. `calls.call` clears the last error before each call. A size query that succeeds means
// an empty list, whatever the last error holds; the
// list may grow between the size query and the fill, so a fill that finds the buffer too small
// is retried once with the size it asks for.
inline std::optional<EnumeratedBuffer> enumerate(const EnumerationCalls& calls,
                                                 std::uint32_t& error) {
    std::uint32_t needed = 0;
    std::uint32_t returned = 0;
    if (calls.call(nullptr, 0, needed, returned)) {
        return EnumeratedBuffer{};
    }
    EnumeratedBuffer out;
    if (needed == 0 && calls.last_error() == 0) {
        // A failure that set no error while nothing is needed: Wine's answer for an empty
        // queue (the call clears the last error before the size query).
        return out;
    }
    for (int fills = 0;; ++fills) {
        const std::uint32_t code = calls.last_error();
        if (code != ENUM_BUFFER_TOO_SMALL || fills == 2) {
            error = code;
            return std::nullopt;
        }
        if (needed == 0) {
            // "Too small" while nothing is needed (Wine's answer for an empty queue): nothing
            // to list, and a fill of 0 bytes would only repeat the answer.
            return out;
        }
        out.bytes.assign(needed, 0);
        if (calls.call(out.bytes.data(), needed, needed, returned)) {
            out.count = returned;
            return out;
        }
    }
}

}  // namespace agent::spooler
