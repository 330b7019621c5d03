// UTF-8 validation shared by every reader of outside text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace agent::base {

// The offset of the first byte that is not part of a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points past U+10FFFF are ill-formed), or nothing when all is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
    return !find_invalid_utf8(text).has_value();
}

}  // namespace agent::base
