/*
 * Checks the rules that turn ticket data into printable text, from the JSON object down to the
 * wrapped line. Most cases are table rows, each with a name, an input and the exact expected
 * result, and the row name is streamed into the failure message. The validation and QR cases start
 * from one minimal valid ticket and change only what they test. The last two tests cover accent
 * removal, encoding and wrapping, which work on plain strings.
 */
#include "escpos/ticket.h"

#include "escpos/text_encoding.h"

#include <gtest/gtest.h>

namespace agent::escpos {
namespace {

using Json = nlohmann::ordered_json;

// The smallest data that passes: the five required fields may be empty but must be strings, and
// qrcode may be missing. Each call builds a new object, so a change made for one row can't leak
// into another.
Json ticket() {
    return Json{
        {"header", ""}, {"code", ""}, {"services", ""}, {"created_date", ""}, {"footer", ""}};
}

TEST(TicketValidation, Table) {
    const auto without = [](std::initializer_list<const char*> names) {
        Json t = ticket();
        for (const char* n : names) {
            t.erase(n);
        }
        return t;
    };
    const auto with = [](const char* name, Json value) {
        Json t = ticket();
        t[name] = std::move(value);
        return t;
    };
    // A merge patch deletes a member whose patch value is null, so a null field has to be set
    // through `with`; patched in, it would test a missing field instead.
    const auto patched = [](const Json& patch) {
        Json t = ticket();
        t.merge_patch(patch);
        return t;
    };
    // Missing fields are reported together in name order, so footer comes before header although
    // the ticket holds header first. A wrong type is reported for one field only.
    const struct {
        const char* name;
        Json data;
        base::Outcome expected;
    } rows[] = {
        {"empty_texts", ticket(), {true, ""}},
        {"extra_member_and_numeric_qr", patched({{"extra", 1}, {"qrcode", 5}}), {true, ""}},
        {"array", Json::array(), {false, "Dados de impressão devem ser um dicionário"}},
        {"text", "x", {false, "Dados de impressão devem ser um dicionário"}},
        {"null", nullptr, {false, "Dados de impressão devem ser um dicionário"}},
        {"no_header_footer",
         without({"header", "footer"}),
         {false, "Campos obrigatórios ausentes: footer, header"}},
        {"nothing",
         Json::object(),
         {false, "Campos obrigatórios ausentes: code, created_date, footer, header, services"}},
        {"code_number", with("code", 123), {false, "Campo 'code' deve ser string"}},
        {"code_null", with("code", nullptr), {false, "Campo 'code' deve ser string"}},
        {"services_array",
         with("services", Json::array()),
         {false, "Campo 'services' deve ser string"}},
        {"first_non_text_in_name_order",
         [&] {
             // Two fields are wrong here, and only code, the first by name, may appear in the
             // message.
             Json t = with("footer", nullptr);
             t["code"] = 1;
             return t;
         }(),
         {false, "Campo 'code' deve ser string"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(validate_print_data(row.data), row.expected) << row.name;
    }
}

TEST(TicketSanitizing, Table) {
    // Control characters go before the cut: ten of them ahead of 50 letters still leave all 50 in
    // code. Inputs holding a NUL need an explicit length, or the string would end there.
    const struct {
        const char* name;
        Json value;
        const char* field;
        // Limits count code points, not bytes or visible characters. After 49 letters a
        // precomposed ç is the 50th and stays, while c plus a combining cedilla makes 51, so the
        // cedilla is cut.
        std::string expected;
    } rows[] = {
        {"header_cut", std::string(150, 'h'), "header", std::string(100, 'h')},
        {"controls_do_not_count",
         std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c", 10) + std::string(50, 'c'), "code",
         std::string(50, 'c')},
        {"nul_goes_tab_stays", std::string("A\0B\tC", 5), "header", "AB\tC"},
        {"line_ends_and_blanks_stay", "  a\r\nb  ", "footer", "  a\r\nb  "},
        {"del_and_c1_stay",
         "a\x7f\xc2\x85"
         "b",
         "footer",
         "a\x7f\xc2\x85"
         "b"},
        {"precomposed_is_one", std::string(49, 'x') + "çz", "code", std::string(49, 'x') + "ç"},
        {"combining_is_two", std::string(49, 'x') + "c\xcc\xa7", "code",
         std::string(49, 'x') + "c"},
        {"other_field_limit", std::string(250, 'o'), "observacao", std::string(200, 'o')},
        {"integer", 12345, "qrcode", "12345"},
        {"negative", -7, "qrcode", "-7"},
        {"fraction", 0.1, "qrcode", "0.1"},
        {"exponent", 1e100, "qrcode", "1e+100"},
        {"boolean", true, "qrcode", "true"},
        {"array", Json{1, "a"}, "qrcode", "[1,\"a\"]"},
        {"object", Json{{"k", "v"}}, "qrcode", "{\"k\":\"v\"}"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(sanitize_field(row.value, row.field), row.expected) << row.name;
    }
}

TEST(TicketQrPresence, FalsyValuesAreAbsent) {
    for (const Json& absent : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""),
                               Json::array(), Json::object()}) {
        Json t = ticket();
        t["qrcode"] = absent;
        EXPECT_FALSE(qrcode_present(t)) << absent.dump();
    }
    EXPECT_FALSE(qrcode_present(ticket()));
    // Presence is judged on the raw value: a lone control character counts although sanitizing
    // would remove it, and a container counts once it has an element, even a zero.
    for (const Json& present : {Json(true), Json(3), Json("\x01"), Json{0}, Json{{"a", 0}}}) {
        Json t = ticket();
        t["qrcode"] = present;
        EXPECT_TRUE(qrcode_present(t)) << present.dump();
    }
}

TEST(TextEncoding, AccentsGoOrdinalsStay) {
    EXPECT_EQ(_remove_accents("Ç Ã ação Código"), "C A acao Codigo");
    // The ordinal signs have only compatibility decompositions, so canonical decomposition leaves
    // them whole.
    EXPECT_EQ(_remove_accents("nº 1ª 20°"), "nº 1ª 20°");
    EXPECT_EQ(_remove_accents(""), "");
    EXPECT_EQ(_remove_accents("a\u0323\u0301 \u1e09"), "a c");   // stacked marks, ḉ
    EXPECT_EQ(_remove_accents("\ud55c"), "\u1112\u1161\u11ab");  // Hangul decomposes to jamo
    EXPECT_EQ(enc("nº"), "n\xa7");
    EXPECT_EQ(enc("ª"), "\xa6");
    // A character the encoding lacks is dropped without a placeholder.
    EXPECT_EQ(enc("5€ ok"), "5 ok");
    EXPECT_EQ(enc("Ação"), "Acao");
    EXPECT_EQ(enc("😀x"), "x");
}

TEST(TextEncoding, WrapTable) {
    using Lines = std::vector<std::string>;
    // Lines hold up to 40 characters: 19 + 1 + 20 fits, 20 + 1 + 20 breaks. A longer word stays
    // whole on its own line. In the accent row, 35 + 1 + 4 makes 40, whereas the accented UTF-8
    // text would take 42 bytes.
    const struct {
        const char* name;
        std::string text;
        Lines expected;
    } rows[] = {
        {"blank", " \t\n ", {}},
        {"empty", "", {}},
        {"runs_of_blanks", "  Caixa     Preferencial  ", {"Caixa Preferencial"}},
        {"unicode_spaces", "a\u00a0b\u2003c\u3000d", {"a b c d"}},
        {"exactly_forty",
         std::string(19, 'a') + " " + std::string(20, 'b'),
         {std::string(19, 'a') + " " + std::string(20, 'b')}},
        {"forty_one",
         std::string(20, 'a') + " " + std::string(20, 'b'),
         {std::string(20, 'a'), std::string(20, 'b')}},
        {"long_word_alone", "x " + std::string(45, 'L') + " y", {"x", std::string(45, 'L'), "y"}},
        {"accents_counted_after_removal",
         std::string(35, 'a') + " ação",
         {std::string(35, 'a') + " acao"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(_wrap_text(row.text), row.expected) << row.name;
    }
}

}  // namespace
}  // namespace agent::escpos
