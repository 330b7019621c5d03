// Small text helpers shared by the units.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace agent::base {

// Every white space character as UTF-8, one per entry: the ASCII blanks, line ends and
// separators (0x1C to 0x1F), then the rest of Unicode's white space: next line, no-break space,
// Ogham space mark, the typographic spaces U+2000 to U+200A, line and paragraph separators,
// narrow no-break space, medium mathematical space and ideographic space. Zero-width characters
// (U+200B, U+FEFF) are not white space.
inline constexpr std::array<std::string_view, 29> WHITE_SPACE{
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\x1c",
    "\x1d",
    "\x1e",
    "\x1f",
    "\xc2\x85",
    "\xc2\xa0",
    "\xe1\x9a\x80",
    "\xe2\x80\x80",
    "\xe2\x80\x81",
    "\xe2\x80\x82",
    "\xe2\x80\x83",
    "\xe2\x80\x84",
    "\xe2\x80\x85",
    "\xe2\x80\x86",
    "\xe2\x80\x87",
    "\xe2\x80\x88",
    "\xe2\x80\x89",
    "\xe2\x80\x8a",
    "\xe2\x80\xa8",
    "\xe2\x80\xa9",
    "\xe2\x80\xaf",
    "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// `text` without leading and trailing white space (every entry of WHITE_SPACE), as a token or
// an address pasted from a web page often ends in a no-break space. White space inside is kept.
inline std::string trimmed(std::string_view text) {
    const auto leading = [](std::string_view t) -> std::size_t {
        for (const std::string_view blank : WHITE_SPACE) {
            if (t.starts_with(blank)) {
                return blank.size();
            }
        }
        return 0;
    };
    const auto trailing = [](std::string_view t) -> std::size_t {
        for (const std::string_view blank : WHITE_SPACE) {
            if (t.ends_with(blank)) {
                return blank.size();
            }
        }
        return 0;
    };
    while (const std::size_t n = leading(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = trailing(text)) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

}  // namespace agent::base
