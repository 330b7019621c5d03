// Small text helpers shared by the units.
#pragma once

#include <string>
#include <string_view>

namespace agent::base {

// `text` without leading and trailing white space (blank, tab, line ends, form feed, vertical
// tab).
inline std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace agent::base
