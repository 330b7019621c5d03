/*
 * Checks the ticket printing code at three levels: the classic layout, which builds a whole byte
 * stream from the JSON ticket; the default layout, which issues calls on an EscposDriver; and the
 * drivers that turn those calls into bytes or a spooler job. The default layout runs against a
 * recorder to pin the order of its calls, then against EscposStream to pin the bytes. Expected
 * results come from golden files, from the text that describe_escpos gives for a stream, or from
 * the documents a fake spooler received. Profiles come from the built-in capability text, except
 * where a test sets the environment variable.
 */
#include "escpos/classic_layout.h"
#include "escpos/decoder.h"
#include "escpos/default_layout.h"
#include "escpos/driver.h"
#include "escpos/text_encoding.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace agent::escpos {
namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path golden_dir() {
    return std::filesystem::path(TEST_DATA_DIR) / "escpos" / "golden";
}

// Has no "qrcode" key, so the layouts print no QR block unless a test adds one. Tests below repeat
// these values literally in their expected output, so a change here must be made there too.
Json test_ticket() {
    return Json{{"header", "=== TESTE DE IMPRESSÃO ==="},
                {"code", "T001"},
                {"services", "Teste"},
                {"created_date", "2024-01-01 00:00"},
                {"footer", "Impressão de teste OK"}};
}

// The parameter is a file name stem: "del_micro" makes the test read classic_del_micro.json as the
// ticket and classic_del_micro.bin as the expected stream.
class ClassicGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(ClassicGolden, StreamMatchesByteForByte) {
    const std::string name = std::string("classic_") + GetParam();
    const Json data = Json::parse(test::read_file(golden_dir() / (name + ".json")));
    const std::string expected = test::read_file(golden_dir() / (name + ".bin"));
    const std::string actual = build_classic_ticket(data);
    // The raw bytes are compared; the decoded forms only make a failure readable.
    EXPECT_EQ(actual, expected) << "expected:\n"
                                << describe_escpos(expected) << "actual:\n"
                                << describe_escpos(actual);
    // The default profile named in the settings prints the same stream.
    const PrinterProfile profile =
        CapabilityDatabase::parse(CapabilityDatabase::builtin_text()).profile("TM-T20II");
    EXPECT_EQ(build_classic_ticket(data, &profile), expected);
}

// Each name needs both its .json and its .bin in the golden directory.
INSTANTIATE_TEST_SUITE_P(Files, ClassicGolden,
                         ::testing::Values("test_ticket", "qr_253_ascii", "empty_header_footer",
                                           "long_word", "qr_all_dropped", "full_limits",
                                           "del_micro"));

// The store command's length counts three bytes besides the data, low byte first: 253 + 3 = 256,
// which is 00 01 on the wire. This is the smallest payload that carries into the high byte.
TEST(ClassicLayout, QrSequenceLengths) {
    const std::string qr253 = _escpos_qrcode_bytes(std::string(253, 'A'));
    // The explicit length 8 is needed because the prefix holds a NUL, at which a plain literal
    // would end.
    EXPECT_NE(qr253.find(std::string("\x1d(k\x00\x01\x31\x50\x30", 8) + std::string(253, 'A')),
              std::string::npos);
    // The euro sign is dropped by the encoder, leaving empty data, and the store and print
    // commands are still sent.
    EXPECT_EQ(describe_escpos(_escpos_qrcode_bytes("€")),
              "ESC a 1\nQR size 8\nQR ec 0x31\nQR store 0: ''\nQR print\n");
}

TEST(ClassicLayout, SubmitsOneJobAndLogs) {
    auto clock = std::make_shared<test::VirtualClock>();
    test::FakeSpooler spooler(clock);
    spooler.printer("P");
    test::LogCapture logs;
    Json data = test_ticket();
    // The literal is split because a hex escape takes every hex digit that follows, so "\x01042"
    // would be read as one character. The log line checked below shows the code without the
    // control character.
    data["code"] = std::string("A\x01") + "042";
    EXPECT_EQ(format_ticket_thermal_classic(&spooler, "P", data),
              base::Outcome::success("Ticket impresso com sucesso"));
    EXPECT_EQ(spooler.printer("P").documents, std::vector<std::string>{build_classic_ticket(data)});
    EXPECT_EQ(logs.count("INFO ticket_formatter: Ticket impresso (modelo clássico, código: A042)"),
              1u);

    // "Nenhuma" was never registered with the fake spooler, so the submission fails. This and the
    // null spooler come back as failure outcomes with different messages, not as exceptions.
    EXPECT_EQ(format_ticket_thermal_classic(&spooler, "Nenhuma", data),
              base::Outcome::failure("Falha ao enviar para impressora"));
    EXPECT_EQ(format_ticket_thermal_classic(nullptr, "P", data),
              base::Outcome::failure("Spooler não disponível"));
}

// Records the driver calls of the default layout.
class RecordingDriver final : public EscposDriver {
public:
    std::vector<std::string> calls;
    // Bold adds a word, so the entries read "set 1 bold 3x3" or "set 1 3x3".
    void set(Align a, bool bold, int w, int h) override {
        calls.push_back("set " + std::to_string(static_cast<int>(a)) + (bold ? " bold " : " ") +
                        std::to_string(w) + "x" + std::to_string(h));
    }
    void set_align(Align a) override {
        calls.push_back("align " + std::to_string(static_cast<int>(a)));
    }
    void textln(std::string_view t) override { calls.push_back("text '" + std::string(t) + "'"); }
    void qr(std::string_view t, int size) override {
        calls.push_back("qr '" + std::string(t) + "' " + std::to_string(size));
    }
    void cut() override { calls.push_back("cut"); }
    // close and abandon are recorded too, so a layout that ended the job itself would break the
    // expected lists, which stop at "cut". Closing is left to the caller.
    void close() override { calls.push_back("close"); }
    void abandon() noexcept override { calls.push_back("abandon"); }
};

// Expected calls for the five text fields, each being a set, the text and an empty line: 15
// entries. The cut is left out so that a test can put a QR block before it.
std::vector<std::string> blocks(const std::string& header, const std::string& code,
                                const std::string& services, const std::string& date,
                                const std::string& footer) {
    const std::string plain = "set 1 3x3";
    return {plain,
            "text '" + header + "'",
            "text ''",
            "set 1 bold 3x3",
            "text 'Código: " + code + "'",
            "text ''",
            plain,
            "text 'Serviços: " + services + "'",
            "text ''",
            plain,
            "text 'Data: " + date + "'",
            "text ''",
            plain,
            "text '" + footer + "'",
            "text ''"};
}

TEST(DefaultLayout, DriverCallsInOrder) {
    RecordingDriver driver;
    format_ticket(driver, test_ticket());
    auto expected = blocks("=== TESTE DE IMPRESSÃO ===", "T001", "Teste", "2024-01-01 00:00",
                           "Impressão de teste OK");
    expected.push_back("cut");
    EXPECT_EQ(driver.calls, expected);
}

TEST(DefaultLayout, QrCodeRules) {
    // Each of these values counts as no QR code, giving the 15 text calls plus the cut, 16 in all.
    for (const Json& absent : {Json(0), Json(false), Json(nullptr), Json("")}) {
        RecordingDriver driver;
        Json data = test_ticket();
        data["qrcode"] = absent;
        format_ticket(driver, data);
        EXPECT_EQ(driver.calls.back(), "cut");
        EXPECT_EQ(driver.calls.size(), 16u) << absent.dump();
    }
    RecordingDriver driver;
    Json data = test_ticket();
    data["header"] = "";
    // The 200 characters must arrive in a single text call: the layout does no wrapping and leaves
    // line fitting to the driver.
    data["services"] = std::string(200, 's');
    // Presence is judged on the raw value, before control characters are removed, so the QR block
    // is still issued with empty text.
    data["qrcode"] = "\x01\x02";  // present, sanitises to ""
    format_ticket(driver, data);
    auto expected =
        blocks("", "T001", std::string(200, 's'), "2024-01-01 00:00", "Impressão de teste OK");
    expected.insert(expected.end(), {"align 1", "qr '' 6", "text ''", "cut"});
    EXPECT_EQ(driver.calls, expected);
}

// Parses the built-in text directly instead of calling load(), which would let the environment
// variable change the profile under test.
PrinterProfile tm_t20ii() {
    return CapabilityDatabase::parse(CapabilityDatabase::builtin_text()).profile("TM-T20II");
}

// On a profile that fits lines each line takes the largest size up to the one asked at which it
// stays whole; when none does, normal size wrapped between words to the columns.
TEST(EscposDriver, LinesFitThePaper) {
    const auto db = CapabilityDatabase::parse(CapabilityDatabase::builtin_text());
    const std::string services(
        "Serviços: Consulta de retorno com exame de sangue em jejum, coleta às sete horas");
    struct Case {
        const char* profile;
        std::string text;
        std::string expected;
    };
    // The 12 characters of "Código: A042" need 36 columns at triple width. The 58 mm profile has
    // 32, so it drops to double width, 24 columns, and GS ! 0x11. The 23-character code needs 46
    // even at double width and falls to 0x00. In the services text "Serviços: Consulta de retorno"
    // is 29 columns and " com" would make 33, so the line breaks there. A word longer than 32
    // columns is cut at the column limit.
    const std::vector<Case> cases{
        {"ESC/POS 80 mm, PC850, QR como imagem", "Código: A042",
         "GS ! 0x22\nTEXT 'C\\xa2digo: A042'\nLF\n"},
        {"ESC/POS 58 mm, PC850, QR como imagem", "Código: A042",
         "GS ! 0x11\nTEXT 'C\\xa2digo: A042'\nLF\n"},
        {"ESC/POS 58 mm, PC850, QR como imagem", "Código: A04212345678901",
         "GS ! 0x00\nTEXT 'C\\xa2digo: A04212345678901'\nLF\n"},
        {"ESC/POS 58 mm, PC850, QR como imagem", "",  // an empty line still feeds
         "GS ! 0x22\nLF\n"},
        {"ESC/POS 58 mm, PC850, QR como imagem", services,
         "GS ! 0x00\nTEXT 'Servi\\x87os: Consulta de retorno'\nLF\n"
         "TEXT 'com exame de sangue em jejum,'\nLF\nTEXT 'coleta \\x85s sete horas'\nLF\n"},
        {"ESC/POS 58 mm, PC850, QR como imagem", std::string(40, 'W'),
         "GS ! 0x00\nTEXT '" + std::string(32, 'W') + "'\nLF\nTEXT 'WWWWWWWW'\nLF\n"},
    };
    for (const Case& c : cases) {
        EscposStream stream(db.profile(c.profile));
        // The constructor has already written its setup bytes, so the checks start from this
        // offset.
        const std::size_t start = stream.bytes().size();
        stream.set(Align::center, false, 3, 3);
        // set() emits only alignment and bold. The size command shows up after this point because
        // it depends on the text that textln receives.
        const std::size_t text_start = stream.bytes().size();
        stream.textln(c.text);
        EXPECT_EQ(stream.bytes().substr(start, 6), std::string("\x1b\x61\x01\x1b\x45\x00", 6));
        EXPECT_EQ(describe_escpos(stream.bytes().substr(text_start)), c.expected)
            << c.profile << ": " << c.text;
    }
}

// This profile does not shrink lines: the 26-character header would take 78 columns at triple
// width, yet it goes out whole at 0x22. The size command appears once per set(), so the empty line
// after each text adds only a LF. PC860 has no euro sign, and in text it prints as "?".
TEST(EscposDriver, DefaultTicketBytes) {
    EscposStream stream(tm_t20ii());
    EXPECT_EQ(stream.code_page().name, "PC860");
    Json data = test_ticket();
    data["qrcode"] = "https://x/1";
    data["footer"] = "Volte sempre €";
    format_ticket(stream, data);
    stream.close();
    const std::string expected =
        "ESC @\nESC t 3\n"
        "ESC a 1\nESC E 0\nGS ! 0x22\nTEXT '=== TESTE DE IMPRESS\\x8eO ==='\nLF\nLF\n"
        "ESC a 1\nESC E 1\nGS ! 0x22\nTEXT 'C\\xa2digo: T001'\nLF\nLF\n"
        "ESC a 1\nESC E 0\nGS ! 0x22\nTEXT 'Servi\\x87os: Teste'\nLF\nLF\n"
        "ESC a 1\nESC E 0\nGS ! 0x22\nTEXT 'Data: 2024-01-01 00:00'\nLF\nLF\n"
        "ESC a 1\nESC E 0\nGS ! 0x22\nTEXT 'Volte sempre ?'\nLF\nLF\n"
        "ESC a 1\nQR model 2\nQR size 6\nQR ec 0x31\nQR store 11: 'https://x/1'\nQR print\nLF\n"
        "GS V 65 0\n";
    EXPECT_EQ(describe_escpos(stream.bytes()), expected);
    // Once closed, the stream refuses further text instead of appending after the cut.
    EXPECT_THROW(stream.textln("depois"), std::logic_error);
}

class DefaultGolden : public ::testing::TestWithParam<const char*> {};

// The bytes are compared without calling close(), so the golden file covers what format_ticket
// alone writes.
TEST_P(DefaultGolden, StreamMatchesByteForByte) {
    const std::string name = std::string("default_") + GetParam();
    const Json data = Json::parse(test::read_file(golden_dir() / (name + ".json")));
    const std::string expected = test::read_file(golden_dir() / (name + ".bin"));
    EscposStream stream(tm_t20ii());
    format_ticket(stream, data);
    EXPECT_EQ(stream.bytes(), expected) << "expected:\n"
                                        << describe_escpos(expected) << "actual:\n"
                                        << describe_escpos(stream.bytes());
}

INSTANTIATE_TEST_SUITE_P(Files, DefaultGolden, ::testing::Values("test_ticket", "del_micro"));

// Handles code points up to U+FFFF, so three bytes are enough. U+00E7 gives C3 A7 and U+20AC gives
// E2 82 AC. Surrogates are not rejected here; the caller must skip them.
std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Every code page of the driver's database encodes exactly as its published table (Python's
// codec of the same page, written out by the golden generator): each character of the Basic
// Multilingual Plane either has the byte the table gives it or is dropped.
TEST(EscposDriver, CodePagesEqualThePublishedTables) {
    const auto published = Json::parse(test::read_file(golden_dir() / "code_pages.json"));
    const std::map<std::string, std::string> python_name{{"ibm-437", "cp437"},
                                                         {"ibm-850", "cp850"},
                                                         {"ibm-858", "cp858"},
                                                         {"ibm-860", "cp860"},
                                                         {"windows-1252", "cp1252"}};
    // A set, so an encoding shared by several pages or by both profiles is checked once.
    std::set<std::string> encodings;
    const auto db = CapabilityDatabase::parse(CapabilityDatabase::builtin_text());
    for (const char* id : {"TM-T20II", "default"}) {
        for (const CodePage& page : db.profile(id).code_pages) {
            encodings.insert(page.encoding);
        }
    }
    for (const std::string& encoding : encodings) {
        // Stops the test when a profile names an encoding missing from python_name; a new encoding
        // needs an entry there and a table in code_pages.json.
        ASSERT_EQ(python_name.count(encoding), 1u) << encoding << " has no published table here";
        const Json& table = published.at(python_name.at(encoding));
        // The published table is indexed by byte and holds a code point, or null for an undefined
        // byte. It is inverted here to look up the byte for a character.
        std::map<char32_t, int> byte_of;
        for (int b = 0; b < 256; ++b) {
            if (!table[static_cast<std::size_t>(b)].is_null()) {
                byte_of[table[static_cast<std::size_t>(b)].get<char32_t>()] = b;
            }
        }
        // Stops after ten mismatches per encoding, so a wrong table does not flood the output with
        // thousands of failures.
        int mismatches = 0;
        for (char32_t c = 0; c < 0x10000 && mismatches < 10; ++c) {
            // Surrogates are not characters and have no valid UTF-8 form.
            if (c >= 0xD800 && c < 0xE000) {
                continue;
            }
            // With "" as the last argument an unmapped character yields nothing, which is why the
            // expected value for a character outside the table is the empty string.
            const std::string got = encode_codepage(utf8_of(c), encoding.c_str(), "");
            const auto it = byte_of.find(c);
            const std::string want =
                it == byte_of.end() ? std::string() : std::string(1, static_cast<char>(it->second));
            if (got != want) {
                ++mismatches;
                ADD_FAILURE() << encoding << ": U+" << std::hex << static_cast<std::uint32_t>(c)
                              << " gives " << ::testing::PrintToString(got) << ", published "
                              << ::testing::PrintToString(want);
            }
        }
    }
    // The classic layout's own encoder agrees: DEL stays DEL beside an accented letter.
    EXPECT_EQ(enc("ã\x7fµ"), "a\x7f\xe6");
}

// The size limits are tested just past the edge or well beyond it. The last QR call uses the same
// stream as the refused ones, so a refusal must leave it usable.
TEST(EscposDriver, RefusesWhatItCannotPrint) {
    EscposStream stream(tm_t20ii());
    EXPECT_THROW(stream.set(Align::left, false, 9, 1), std::invalid_argument);
    EXPECT_THROW(stream.qr("x", 17), std::invalid_argument);
    EXPECT_THROW(stream.qr(std::string(8000, 'x'), 6), std::invalid_argument);
    // Byte mode at error-correction level M holds at most 2331 bytes.
    EXPECT_THROW(stream.qr(std::string(2332, 'x'), 6), std::invalid_argument);
    EXPECT_NO_THROW(stream.qr(std::string(2331, 'x'), 6));
    // An unknown profile name is an error, with no fallback to the default profile.
    EXPECT_THROW(CapabilityDatabase::parse(CapabilityDatabase::builtin_text()).profile("TM-X"),
                 std::runtime_error);
    EXPECT_THROW(CapabilityDatabase::parse("{}"), std::runtime_error);
}

TEST(EscposDriver, CapabilityDatabaseFromTheEnvironment) {
    test::TempDir tmp;
    const auto file = tmp / "capabilities.json";
    // Reuses a built-in profile name but gives it PC850 where the built-in text has PC860 first,
    // so the result shows which source was read.
    test::write_file(file, R"({"profiles": {"TM-T20II": {"columns": {"font_a": 42},
        "qr": {"native": true},
        "code_pages": [{"name": "PC850", "esc_t": 2, "encoding": "ibm-850"}]}}})");
    {
        // The inner blocks end each override before the next one begins.
        test::ScopedEnv env(CAPABILITIES_ENV, file.c_str());
        const PrinterProfile p = CapabilityDatabase::load().profile("TM-T20II");
        EXPECT_EQ(p.columns, 42);
        EXPECT_EQ(EscposStream(p).code_page().esc_t, 2);
    }
    {
        // A variable naming a missing file is an error; load() does not quietly fall back to the
        // built-in text.
        test::ScopedEnv env(CAPABILITIES_ENV, (tmp / "missing.json").c_str());
        EXPECT_THROW(CapabilityDatabase::load(), std::runtime_error);
    }
    test::ScopedEnv unset(CAPABILITIES_ENV, nullptr);
    EXPECT_EQ(CapabilityDatabase::load().profile("TM-T20II").code_pages.front().name, "PC860");
}

TEST(EscposDriver, SpoolerPrinterSubmitsOneJobAtClose) {
    auto clock = std::make_shared<test::VirtualClock>();
    test::FakeSpooler spooler(clock);
    spooler.printer("P");
    // The printer name is checked at construction, before any ticket is formatted.
    EXPECT_THROW(SpoolerEscposPrinter(spooler, "Nenhuma", tm_t20ii()), std::runtime_error);
    SpoolerEscposPrinter printer(spooler, "P", tm_t20ii());
    format_ticket(printer, test_ticket());
    // Nothing reaches the spooler while the ticket is being formatted, even after the cut; the
    // bytes are held until close().
    EXPECT_TRUE(spooler.printer("P").documents.empty());
    printer.close();
    // A second close() must do nothing; otherwise the ticket would print twice.
    printer.close();
    ASSERT_EQ(spooler.printer("P").documents.size(), 1u);
    EXPECT_EQ(spooler.printer("P").documents[0], printer.bytes());
    EXPECT_EQ(spooler.open_handles(), 0u);

    // The failure is armed before construction, yet only close() throws, since that is where the
    // write happens.
    spooler.fail_operation("write");
    SpoolerEscposPrinter failing(spooler, "P", tm_t20ii());
    failing.cut();
    EXPECT_THROW(failing.close(), std::runtime_error);
}

}  // namespace
}  // namespace agent::escpos
