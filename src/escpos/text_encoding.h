// Unicode text handling for the receipt layouts: accent removal, code page encoding and
// wrapping, through ICU.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::escpos {

// NFD, then every code point of category Mn (nonspacing mark) dropped. "Ç" gives "C"; "º" and
// "ª" have no decomposition and stay.
std::string _remove_accents(std::string_view text);

// The printer bytes of a text for the classic layout: accents removed, then code page 860;
// characters without a code there are dropped.
std::string enc(std::string_view text);

// `text` in the single-byte code page ICU knows as `converter` (e.g. "ibm-860"; the
// driver's code pages follow their published tables). Characters
// without a code there become `replacement`, or are dropped when it is empty; `complete` tells
// whether every character had one. Throws std::runtime_error for an unknown code page.
std::string encode_codepage(std::string_view text, const char* converter,
                            std::string_view replacement, bool* complete = nullptr);

// The character of each byte of the code page `converter` (-1 where a byte has none): the table
// encode_codepage inverts. Throws std::runtime_error for an unknown code page.
std::array<std::int32_t, 256> codepage_table(const char* converter);

// True when every character of `text` has a code in `converter`.
bool codepage_covers(std::string_view text, const char* converter);

// Words of the accent-free text (split at Unicode white space) filled into lines of at most
// `width` code points; a longer word stands alone on its line.
std::vector<std::string> _wrap_text(std::string_view text, std::size_t width = 40);

// Words of `text` as it is filled into lines of at most `width` code points. A longer word
// stands alone on its line or, with `break_long_words`, is cut into pieces of `width`.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width,
                                    bool break_long_words);

// The number of Unicode code points of a UTF-8 text.
std::size_t code_points(std::string_view text);

}  // namespace agent::escpos
