// The program's ICU carries only part of ICU's data (the single-byte converters and their
// aliases): every table a printer profile names, and the tables a profile may name tomorrow, must
// still be there, each with its own characters.
#include "escpos/driver.h"
#include "escpos/text_encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace agent::escpos {
namespace {

TEST(ProgramCodePages, EveryTableOfTheShippedProfilesEncodes) {
    const auto database = nlohmann::json::parse(CapabilityDatabase::builtin_text());
    int tables = 0;
    for (const auto& [id, profile] : database.at("profiles").items()) {
        for (const auto& page : profile.at("code_pages")) {
            const std::string encoding = page.at("encoding").get<std::string>();
            bool complete = false;
            EXPECT_NO_THROW(encode_codepage("Pao 1)", encoding.c_str(), "?", &complete))
                << id << ": " << encoding;
            EXPECT_TRUE(complete) << id << ": " << encoding;
            ++tables;
        }
    }
    EXPECT_GT(tables, 0);
}

// Tables no profile names yet, read through ICU's own mapping (bytes from each code page's
// published table), and the accents removed as the classic layout removes them.
TEST(ProgramCodePages, OtherSingleByteTablesAndAccentRemovalWork) {
    struct Case {
        const char* converter;
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"ibm-860", "Ação", "A\x87\x84o"}, {"windows-1250", "Š", "\x8a"}, {"ibm-866", "А", "\x80"},
        {"ibm-852", "ł", "\x88"},          {"iso-8859-2", "ł", "\xb3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_codepage(c.text, c.converter, ""), c.bytes) << c.converter;
    }
    EXPECT_EQ(_remove_accents("Ação Pão Ç Ã Õ é º"), "Acao Pao C A O e º");
    EXPECT_THROW(encode_codepage("x", "no-such-table", ""), std::runtime_error);
}

}  // namespace
}  // namespace agent::escpos
