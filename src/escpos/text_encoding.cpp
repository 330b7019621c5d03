/*
 * Turns UTF-8 text into single-byte printer text and into lines of limited width. Encoding looks
 * code points up in reverse tables, which are built on first use, kept in a cache shared by all
 * threads and not changed afterwards. Accent removal has three routes, from a plain copy for ASCII
 * to full ICU normalisation, and `enc` runs it before encoding. Encoding and the quick accent
 * route walk the UTF-8 bytes directly, while wrapping and the full normalisation work on UTF-16
 * strings, so positions there are UTF-16 units and widths are code points.
 */
#include "text_encoding.h"

#include "code_page_tables.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace agent::escpos {

namespace {

// A single-byte code page as a reverse table: Unicode code point -> byte. The driver's own code
// pages take their published table (code_page_tables.h); any other is built once from ICU's
// round-trip mapping of each of the 256 bytes.
class SingleByteCodePage {
public:
    explicit SingleByteCodePage(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* conv = ucnv_open(name, &status);
        // The converter is closed by hand on both ways out of this constructor; ucnv_close accepts
        // null, so a failed open can share this branch.
        if (U_FAILURE(status) || conv == nullptr || ucnv_getMaxCharSize(conv) != 1) {
            ucnv_close(conv);
            throw std::runtime_error(std::string("code page not available: ") + name);
        }
        // -1 marks a byte without a character. Zero could not, since U+0000 is a character of its
        // own.
        forward_.fill(-1);
        status = U_ZERO_ERROR;
        const char* canonical = ucnv_getName(conv, &status);
        // Looked up by ICU's canonical name, so that an alias of a code page finds the same
        // published table.
        const HighHalf* published =
            U_SUCCESS(status) && canonical != nullptr ? published_high_half(canonical) : nullptr;
        if (published != nullptr) {
            for (int b = 0; b < 0x80; ++b) {
                forward_[static_cast<std::size_t>(b)] = b;
            }
            // The published table holds the upper 128 bytes only, so byte 0x80 is its entry 0. An
            // entry of 0 means no character and leaves the -1 in place.
            for (int b = 0x80; b < 0x100; ++b) {
                const std::uint16_t c = (*published)[static_cast<std::size_t>(b - 0x80)];
                if (c != 0) {
                    forward_[static_cast<std::size_t>(b)] = c;
                }
            }
        } else {
            for (int b = 0; b < 256; ++b) {
                const char byte = static_cast<char>(b);
                UChar out[4];
                status = U_ZERO_ERROR;
                // Each byte is converted as a text of its own: the reset drops whatever state the
                // previous byte left, above all after a failure.
                ucnv_resetToUnicode(conv);
                // With ICU's default callback an unassigned byte would come out as U+FFFD and look
                // like a real mapping; STOP turns it into an error, and the byte keeps its -1.
                ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                                    &status);
                const int32_t n = ucnv_toUChars(conv, out, 4, &byte, 1, &status);
                if (U_SUCCESS(status) && n >= 1) {
                    UChar32 c = 0;
                    int32_t i = 0;
                    U16_NEXT(out, i, n, c);
                    // Accepts just the bytes that give exactly one code point, whether in one
                    // UTF-16 unit or a surrogate pair; a byte that gives a sequence counts as
                    // having no character.
                    if (i == n) {
                        forward_[static_cast<std::size_t>(b)] = c;
                    }
                }
            }
        }
        ucnv_close(conv);
        for (int b = 0; b < 256; ++b) {
            if (const std::int32_t c = forward_[static_cast<std::size_t>(b)]; c >= 0) {
                // emplace does not overwrite, so when two bytes stand for the same character the
                // lower byte is the one used for encoding.
                table_.emplace(c, static_cast<char>(b));
            }
        }
        ascii_compatible_ = true;
        for (UChar32 c = 0; c < 0x80; ++c) {
            const auto it = table_.find(c);
            ascii_compatible_ = ascii_compatible_ && it != table_.end() && it->second == c;
        }
    }

    // The character of each byte, -1 where a byte has none.
    const std::array<std::int32_t, 256>& forward() const { return forward_; }

    // True when every ASCII character is its own byte, as in the DOS and Windows code pages.
    bool ascii_compatible() const { return ascii_compatible_; }

    // The byte for `c`, or nothing.
    std::optional<char> find(UChar32 c) const {
        const auto it = table_.find(c);
        if (it == table_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

private:
    std::array<std::int32_t, 256> forward_{};
    std::unordered_map<UChar32, char> table_;
    bool ascii_compatible_ = false;
};

// Returns the cached page, building it on the first request. The lock is held while building, so
// two threads cannot build the same page twice. Entries are not removed, which keeps the returned
// reference valid after the lock is released. If the constructor throws, nothing has been stored
// and the next call tries again.
const SingleByteCodePage& code_page(const char* name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<SingleByteCodePage>, std::less<>> pages;
    std::lock_guard lock(mutex);
    auto it = pages.find(std::string_view(name));
    if (it == pages.end()) {
        it = pages.emplace(name, std::make_unique<SingleByteCodePage>(name)).first;
    }
    return *it->second;
}

// ICU turns ill-formed UTF-8 into U+FFFD here rather than failing.
icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The full route: "ã" becomes "a" plus U+0303, and the mark is dropped. If ICU reports an error
// the text comes back with its accents.
icu::UnicodeString without_accents(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
        return text;
    }
    const icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status)) {
        return text;
    }
    icu::UnicodeString out;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) {
            out.append(c);
        }
        i += U16_LENGTH(c);
    }
    return out;
}

bool is_space_cp(UChar32 c) {
    // Unicode White_Space, plus the information separators U+001C-U+001F that text splitting
    // commonly treats as blanks too.
    return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // pass as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Accent removal one code point at a time: each one's canonical decomposition with its
// nonspacing marks dropped. That equals NFD-then-drop unless a kept character has a nonzero
// combining class (NFD could then reorder it); such rare text takes the full normalisation.
std::optional<std::string> remove_accents_fast(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size());
    // Adds one decomposed code point to `out`. True means handled, which includes a mark left out
    // on purpose; false means order could matter, and the caller gives up the partial result.
    const auto keep = [&out](UChar32 c) {
        if (u_charType(c) == U_NON_SPACING_MARK) {
            return true;
        }
        if (u_getCombiningClass(c) != 0) {
            return false;
        }
        char buf[4];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, c);
        out.append(buf, static_cast<std::size_t>(len));
        return true;
    };
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    icu::UnicodeString decomposition;
    for (int32_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            out += static_cast<char>(s[i++]);
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        // The same substitute that from_utf8 yields, so that the quick and the full route treat
        // broken input alike.
        if (c < 0) {
            c = 0xFFFD;
        }
        // False means that the code point has no decomposition, so it is kept or dropped as it is.
        if (!nfd->getDecomposition(c, decomposition)) {
            if (!keep(c)) {
                return std::nullopt;
            }
            continue;
        }
        for (int32_t k = 0; k < decomposition.length();) {
            const UChar32 d = decomposition.char32At(k);
            if (!keep(d)) {
                return std::nullopt;
            }
            k += U16_LENGTH(d);
        }
    }
    return out;
}

}  // namespace

// Tries the cheapest route first; the last one runs only when the quick one returned nothing.
std::string _remove_accents(std::string_view text) {
    if (is_ascii(text)) {
        return std::string(text);  // nothing in ASCII decomposes
    }
    if (auto fast = remove_accents_fast(text)) {
        return std::move(*fast);
    }
    return to_utf8(without_accents(from_utf8(text)));
}

namespace {

std::string encode_with(const SingleByteCodePage& page, std::string_view text,
                        std::string_view replacement, bool* complete) {
    std::string out;
    out.reserve(text.size());
    bool all = true;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        // The shortcut depends on the page: where some ASCII character is not its own byte, ASCII
        // has to go through the table as well.
        if (s[i] < 0x80 && page.ascii_compatible()) {
            out += static_cast<char>(s[i++]);
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        // U8_NEXT gives a negative value for ill-formed input, which is then treated like a
        // character the page lacks.
        const std::optional<char> byte = c >= 0 ? page.find(c) : std::nullopt;
        if (byte) {
            out += *byte;
        } else {
            // `replacement` is added byte for byte without being encoded, so it must already be in
            // the target code page.
            out.append(replacement);
            all = false;
        }
    }
    if (complete != nullptr) {
        *complete = all;
    }
    return out;
}

}  // namespace

std::string encode_codepage(std::string_view text, const char* converter,
                            std::string_view replacement, bool* complete) {
    return encode_with(code_page(converter), text, replacement, complete);
}

std::array<std::int32_t, 256> codepage_table(const char* converter) {
    return code_page(converter).forward();
}

// Encodes just to learn `complete` and throws the bytes away. An empty text is covered.
bool codepage_covers(std::string_view text, const char* converter) {
    bool complete = false;
    encode_codepage(text, converter, "", &complete);
    return complete;
}

std::string enc(std::string_view text) {
    if (is_ascii(text)) {
        return std::string(text);  // code page 860 keeps ASCII as it is
    }
    // Kept in a static so that later calls skip the cache's lock. Accents go first, so "ã" prints
    // as "a" although code page 860 has a code for it.
    static const SingleByteCodePage& cp860 = code_page("ibm-860");
    return encode_with(cp860, _remove_accents(text), "", nullptr);
}

// Fills lines greedily. With width 10, "aaaa bbbb cc" first takes 4 + 1 + 4 = 9; adding "cc" would
// make 12, so it opens the next line. Runs of blanks, line breaks included, collapse to one space,
// and a text of blanks gives no lines.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width,
                                    bool break_long_words) {
    const icu::UnicodeString plain = from_utf8(text);
    std::vector<std::string> lines;
    icu::UnicodeString line;
    int32_t line_len = 0;  // in code points
    for (int32_t i = 0; i < plain.length();) {
        while (i < plain.length() && is_space_cp(plain.char32At(i))) {
            i += U16_LENGTH(plain.char32At(i));
        }
        if (i >= plain.length()) {
            break;
        }
        icu::UnicodeString word;
        int32_t word_len = 0;
        while (i < plain.length() && !is_space_cp(plain.char32At(i))) {
            const UChar32 c = plain.char32At(i);
            word.append(c);
            ++word_len;
            i += U16_LENGTH(c);
        }
        if (line_len == 0) {
            line = word;
            line_len = word_len;
        } else if (static_cast<std::size_t>(line_len + 1 + word_len) <= width) {
            line.append(static_cast<UChar>(' ')).append(word);
            line_len += 1 + word_len;
        } else {
            lines.push_back(to_utf8(line));
            line = word;
            line_len = word_len;
        }
        // The comparison is strict, so a remainder of exactly `width` stays as the open line,
        // which later words may join, and no empty piece arises. A width of 0 is excluded because
        // the line would never get shorter.
        while (break_long_words && width > 0 && static_cast<std::size_t>(line_len) > width) {
            // Converts a count of code points into a UTF-16 offset, so a surrogate pair is not cut
            // in half.
            const int32_t cut = line.moveIndex32(0, static_cast<int32_t>(width));
            lines.push_back(to_utf8(icu::UnicodeString(line, 0, cut)));
            line.remove(0, cut);
            line_len -= static_cast<int32_t>(width);
        }
    }
    if (line_len > 0) {
        lines.push_back(to_utf8(line));
    }
    return lines;
}

std::vector<std::string> _wrap_text(std::string_view text, std::size_t width) {
    // Accents go before measuring: a letter followed by a separate combining mark would otherwise
    // count as two.
    return wrap_words(_remove_accents(text), width, false);
}

// Counts neither bytes nor printed columns: "ação" is 4, though it takes 6 bytes when precomposed.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(from_utf8(text).countChar32());
}

}  // namespace agent::escpos
