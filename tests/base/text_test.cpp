// Trimming of what a user pastes into the settings: every Unicode white space goes from both
// ends, whatever field it came with.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::base {
namespace {

struct Blank {
    const char* name;
    std::string utf8;
};

// Each white space character as the settings window may receive it.
const std::vector<Blank>& blanks() {
    static const std::vector<Blank> all{
        {"space", " "},
        {"tab", "\t"},
        {"line feed", "\n"},
        {"vertical tab", "\v"},
        {"form feed", "\f"},
        {"carriage return", "\r"},
        {"file separator", "\x1c"},
        {"group separator", "\x1d"},
        {"record separator", "\x1e"},
        {"unit separator", "\x1f"},
        {"U+0085 next line", "\u0085"},
        {"U+00A0 no-break space", "\u00a0"},
        {"U+1680 ogham space mark", "\u1680"},
        {"U+2000 en quad", "\u2000"},
        {"U+2001 em quad", "\u2001"},
        {"U+2002 en space", "\u2002"},
        {"U+2003 em space", "\u2003"},
        {"U+2004 three-per-em space", "\u2004"},
        {"U+2005 four-per-em space", "\u2005"},
        {"U+2006 six-per-em space", "\u2006"},
        {"U+2007 figure space", "\u2007"},
        {"U+2008 punctuation space", "\u2008"},
        {"U+2009 thin space", "\u2009"},
        {"U+200A hair space", "\u200a"},
        {"U+2028 line separator", "\u2028"},
        {"U+2029 paragraph separator", "\u2029"},
        {"U+202F narrow no-break space", "\u202f"},
        {"U+205F medium mathematical space", "\u205f"},
        {"U+3000 ideographic space", "\u3000"},
    };
    return all;
}

// A token, a server URL and a printer name, each with a white space character inside that stays.
const std::vector<std::pair<const char*, std::string>> FIELDS{
    {"token", "tk_9f8e\u00a07d6c"},
    {"url", "wss://fila.example.com.br/ws/printer?sala=1\u20032"},
    {"printer", "Térmica Balcão\u30002ª"},
};

TEST(Trimmed, RemovesEveryUnicodeWhiteSpaceAtBothEndsOfEachField) {
    for (const auto& [field, value] : FIELDS) {
        for (const Blank& blank : blanks()) {
            SCOPED_TRACE(std::string(field) + " with " + blank.name);
            EXPECT_EQ(trimmed(blank.utf8 + value + blank.utf8), value);
            // Runs of mixed white space, as pasted from a chat message.
            EXPECT_EQ(trimmed(blank.utf8 + " \u00a0" + value + "\u00a0\r\n" + blank.utf8), value);
        }
    }
}

TEST(Trimmed, KeepsWhatIsNotWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> rows{
        // Zero-width characters and the byte-order mark are not white space.
        {"\u200btoken\u200b", "\u200btoken\u200b"},
        {"\ufefftoken\ufeff", "\ufefftoken\ufeff"},
        // Letters whose UTF-8 ends in the same bytes as a white space character.
        {" Impressora Á ", "Impressora Á"},
        {"\u00a0Caixa \u2080", "Caixa \u2080"},
        {"", ""},
        {"\u00a0 \u3000\t", ""},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(trimmed(in), out) << in;
    }
}

}  // namespace
}  // namespace agent::base
