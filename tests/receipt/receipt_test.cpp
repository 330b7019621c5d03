// The receipt renderer against the bytes of both layouts, as the agent builds them, and against
// streams that hold what no layout sends.
#include "escpos/decoder.h"
#include "escpos/driver.h"
#include "escpos/text_encoding.h"
#include "receipt/code_tables.h"
#include "receipt/receipt_renderer.h"
#include "receipt/ticket_bytes.h"
#include "receipt_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace agent::receipt {
namespace {

using Json = nlohmann::ordered_json;
using escpos::EscposCommand;
using escpos::Op;
using escpos::parse_escpos;
using namespace std::string_literals;

Json ticket() {
    return Json{{"header", "São Lucas"},       {"code", "A042"},
                {"services", "Exames"},        {"created_date", "17/05/24"},
                {"footer", "Guichê 3º andar"}, {"qrcode", "https://fila.example.com/t/A042"}};
}

// A printed line as the layout means it.
struct Expected {
    const char* text;
    int size;  // width and height multiplier
    bool bold;
    Align align;
};

struct LayoutCase {
    const char* name;
    const char* model;
    std::vector<Expected> lines;
    int qr_module;
    bool partial_cut;
};

void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << c.name;
}

const PrintedLine* find_line(const Receipt& r, const std::string& text) {
    for (const PrintedLine& line : r.lines) {
        if (line.text() == text) {
            return &line;
        }
    }
    return nullptr;
}

bool has_letters(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

class LayoutRendering : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutRendering, LinesSitWhereTheLayoutPutsThemAndTheQrCodeReads) {
    const LayoutCase& c = GetParam();
    const Receipt r = render_receipt(ticket_bytes(ticket(), c.model));
    EXPECT_TRUE(r.skipped.empty()) << r.skipped.front();

    // A regular line of the normal size gives the stroke thickness of plain text.
    double plain_stroke = 0;
    for (const Expected& e : c.lines) {
        const PrintedLine* line = find_line(r, e.text);
        ASSERT_NE(line, nullptr) << "no printed line '" << e.text << "'";
        ASSERT_EQ(line->runs.size(), 1u) << e.text;
        const TextRun& run = line->runs[0];
        EXPECT_EQ(run.width, e.size) << e.text;
        EXPECT_EQ(run.height, e.size) << e.text;
        EXPECT_EQ(run.bold, e.bold) << e.text;

        // The dots themselves: glyphs fill half to all of the cell's height, the line is as wide
        // as its characters, and it stands centred or at the left edge.
        const Ink ink = ink_of(r.image, line->top, line->bottom);
        ASSERT_FALSE(ink.empty()) << e.text;
        const int cell_w = FONT_A_WIDTH * e.size;
        const int cell_h = FONT_A_HEIGHT * e.size;
        const int chars = static_cast<int>(run.right - run.left) / cell_w;
        const bool letters = has_letters(e.text);
        if (letters) {
            EXPECT_GE(ink.bottom - ink.top, cell_h / 2) << e.text;
            EXPECT_LE(ink.bottom - ink.top, cell_h) << e.text;
        }
        EXPECT_GT(ink.right - ink.left, (chars - 2) * cell_w) << e.text;
        if (e.align == Align::center) {
            EXPECT_LE(std::abs(ink.left - (PAPER_DOTS - ink.right)), 2 * cell_w) << e.text;
        } else {
            EXPECT_LT(ink.left, 2 * cell_w) << e.text;
            EXPECT_GT(PAPER_DOTS - ink.right, 4 * cell_w) << e.text;
        }
        const double stroke = ink.stroke / e.size;
        if (!letters) {
            continue;  // separators are long strokes by nature
        }
        if (!e.bold && plain_stroke == 0) {
            plain_stroke = stroke;
        }
        if (e.bold && plain_stroke > 0) {
            EXPECT_GT(stroke, plain_stroke * 1.25) << e.text << " is not drawn bold";
        }
    }
    ASSERT_GT(plain_stroke, 0);
    for (const Expected& e : c.lines) {
        const double stroke =
            ink_of(r.image, find_line(r, e.text)->top, find_line(r, e.text)->bottom).stroke /
            e.size;
        if (!e.bold && has_letters(e.text)) {
            EXPECT_LT(stroke, plain_stroke * 1.2) << e.text << " is drawn bold";
        }
    }

    ASSERT_EQ(r.qr_codes.size(), 1u);
    const PrintedQr& qr = r.qr_codes[0];
    EXPECT_EQ(qr.module, c.qr_module);
    EXPECT_EQ(qr.level, 'M');
    EXPECT_LE(std::abs(qr.left - (PAPER_DOTS - qr.left - qr.size)), 1);
    ASSERT_EQ(r.cuts.size(), 1u);
    EXPECT_EQ(r.cuts[0].partial, c.partial_cut);
    EXPECT_EQ(r.cuts[0].y + 2, r.image.height);

    test::TempDir dir;
    write_png(r.image, DOTS_PER_INCH, dir / "receipt.png");
    EXPECT_EQ(zbar_read(dir / "receipt.png"), "https://fila.example.com/t/A042\n");
}

// Every profile of the capability database that can print Portuguese, in both layouts, as the
// printer it describes prints it: a printer of a profile with FS . starts in the double-byte mode,
// so a missing FS . turns every accented letter into a Chinese character.
struct ProfileCase {
    std::string profile;
    const char* model;
};

void PrintTo(const ProfileCase& c, std::ostream* out) {
    *out << c.model << " / " << c.profile;
}

std::vector<ProfileCase> profile_cases() {
    std::vector<ProfileCase> cases;
    const auto db = escpos::CapabilityDatabase::load();
    for (const auto& p : db.profiles()) {
        try {
            escpos::portuguese_code_page(p);
        } catch (const std::runtime_error&) {
            continue;
        }
        for (const char* model : {"default", "thermal_classic"}) {
            cases.push_back({p.id, model});
        }
    }
    return cases;
}

class ProfileRendering : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileRendering, LettersFsDotQrAndWidthAsTheProfileSays) {
    const ProfileCase& c = GetParam();
    const escpos::PrinterProfile profile = escpos::CapabilityDatabase::load().profile(c.profile);
    const bool classic = c.model == CLASSIC_MODEL;
    Json data = ticket();
    data["header"] = "Clínica São João";
    data["services"] =
        "Consulta de retorno com exame de sangue em jejum, coleta às 7h: Ação Pão Ç Ã Õ é º";
    const std::string bytes = ticket_bytes(data, c.model, c.profile);
    const Receipt r = render_receipt(bytes, render_options(profile));

    // The letters, read back through the table the printer is in; blanks left out, as lines
    // break where they fall.
    std::string text;
    for (const PrintedLine& line : r.lines) {
        text += line.text();
    }
    std::erase(text, ' ');
    EXPECT_NE(text.find(classic ? "AcaoPaoCAOeº" : "AçãoPãoÇÃÕéº"), std::string::npos) << text;
    EXPECT_NE(text.find(classic ? "SENHA:A042" : "Código:A042"), std::string::npos) << text;
    EXPECT_EQ(text.find("\uFFFD"), std::string::npos) << text;

    // FS . right after every ESC @ where the profile needs it, nowhere else.
    const std::vector<EscposCommand> commands = parse_escpos(bytes);
    int inits = 0;
    int cancels = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (commands[i].op == Op::init) {
            ++inits;
            const bool followed = i + 1 < commands.size() && commands[i + 1].op == Op::kanji_off;
            EXPECT_EQ(followed, profile.init_cancels_kanji) << "ESC @ at " << commands[i].offset;
        }
        cancels += commands[i].op == Op::kanji_off ? 1 : 0;
        if (commands[i].op == Op::raster) {
            EXPECT_LE(commands[i].arg2, 24) << "a band of " << commands[i].arg2 << " rows";
            EXPECT_EQ(commands[i].arg * 8, profile.dots);
        }
    }
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(cancels, profile.init_cancels_kanji ? 1 : 0);

    // The QR code, native or drawn, reads back and sits in the middle of the paper.
    EXPECT_EQ(r.qr_codes.size(), profile.native_qr ? 1u : 0u);
    EXPECT_EQ(r.images.empty(), profile.native_qr);
    const int qr_top = profile.native_qr ? r.qr_codes[0].top : r.images.front().top;
    const int qr_bottom = profile.native_qr ? qr_top + r.qr_codes[0].size
                                            : r.images.back().top + r.images.back().height;
    const Ink qr = ink_of(r.image, qr_top, qr_bottom);
    ASSERT_FALSE(qr.empty());
    EXPECT_LE(std::abs(qr.left - (profile.dots - qr.right)), 1) << qr.left << " " << qr.right;
    test::TempDir dir;
    write_png(r.image, DOTS_PER_INCH, dir / "receipt.png");
    EXPECT_EQ(zbar_read(dir / "receipt.png"), "https://fila.example.com/t/A042\n");

    // Nothing past the paper's edge, and no line the printer had to break, but the default
    // layout's on the default printer, whose width-3 lines it breaks as it always has.
    EXPECT_EQ(r.image.width, profile.dots);
    for (const PrintedLine& line : r.lines) {
        EXPECT_LE(line.runs.back().right, profile.dots) << line.text();
    }
    if (classic || profile.fit_lines) {
        EXPECT_EQ(r.printer_wrapped, 0) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileRendering, ::testing::ValuesIn(profile_cases()));

TEST(ProfileRendering, RasterQrIsTheNativeSymbolInTheSamePlace) {
    for (const char* model : {"default", "thermal_classic"}) {
        const Receipt native = render_receipt(ticket_bytes(ticket(), model, "TM-T20II"));
        const std::string raster_profile = "ESC/POS 80 mm, PC860, QR como imagem";
        const Receipt raster = render_receipt(ticket_bytes(ticket(), model, raster_profile));
        ASSERT_EQ(native.qr_codes.size(), 1u);
        ASSERT_FALSE(raster.images.empty());
        const PrintedQr& qr = native.qr_codes[0];
        const int top = raster.images.front().top;
        const int size = raster.images.back().top + raster.images.back().height - top;
        EXPECT_EQ(size, qr.size) << model;
        // Module by module, the same dots.
        for (int y = 0; y < qr.size; ++y) {
            for (int x = 0; x < PAPER_DOTS; ++x) {
                ASSERT_EQ(native.image.at(x, qr.top + y), raster.image.at(x, top + y))
                    << model << " at " << x << "," << y;
            }
        }
    }
}

const std::string EQUALS(42, '=');
const std::string DASHES(42, '-');

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutRendering,
                         ::testing::Values(LayoutCase{"classic",
                                                      "thermal_classic",
                                                      {{" Exames", 1, false, Align::left},
                                                       {"SERVICOS:", 1, true, Align::left},
                                                       {"SENHA: A042", 2, true, Align::center},
                                                       {EQUALS.c_str(), 1, false, Align::center},
                                                       {"Sao Lucas", 2, true, Align::center},
                                                       {DASHES.c_str(), 1, false, Align::center},
                                                       {"Data: 17/05/24", 1, false, Align::center}},
                                                      8,
                                                      true},
                                           LayoutCase{
                                               "default",
                                               "default",
                                               {{"São Lucas", 3, false, Align::center},
                                                {"Código: A042", 3, true, Align::center},
                                                {"Serviços: Exames", 3, false, Align::center},
                                                {"Data: 17/05/24", 3, false, Align::center},
                                                {"Guichê 3º andar", 3, false, Align::center}},
                                               6,
                                               false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LayoutRendering, ClassicFooterIsItalicAndKeepsTheOrdinal) {
    const Receipt r = render_receipt(ticket_bytes(ticket(), CLASSIC_MODEL));
    const PrintedLine* footer = find_line(r, "Guiche 3º andar");
    ASSERT_NE(footer, nullptr);
    EXPECT_TRUE(footer->runs[0].italic);
    EXPECT_EQ(footer->align, Align::center);
    // Between the date line and the cut: eight empty lines with a QR code.
    const PrintedLine* date = find_line(r, "Data: 17/05/24");
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(r.cuts[0].y - date->top, DEFAULT_LINE_SPACING * 9);
}

// A stream, what it prints, and what the renderer lists as skipped.
struct StreamCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    std::vector<std::string> skipped;  // each entry contains this text, in order
    std::size_t qr_codes = 0;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.name;
}

class StreamRendering : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamRendering, PrintsAndListsWhatItSkips) {
    const StreamCase& c = GetParam();
    RenderOptions options;
    options.max_height = 2000;
    const Receipt r = render_receipt(c.bytes, options);
    std::vector<std::string> lines;
    for (const PrintedLine& line : r.lines) {
        lines.push_back(line.text());
    }
    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(r.skipped.size(), c.skipped.size()) << ::testing::PrintToString(r.skipped);
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
        EXPECT_NE(r.skipped[i].find(c.skipped[i]), std::string::npos) << r.skipped[i];
    }
    EXPECT_EQ(r.qr_codes.size(), c.qr_codes);
    EXPECT_LE(r.image.height, options.max_height);
    EXPECT_EQ(r.image.width, PAPER_DOTS);
    EXPECT_EQ(r.image.ink.size(), static_cast<std::size_t>(r.image.width * r.image.height));
}

std::string qr_store(const std::string& data) {
    const std::size_t n = data.size() + 3;
    return std::string("\x1d(k") + static_cast<char>(n & 0xFF) + static_cast<char>(n >> 8) + "1P0" +
           data;
}
const std::string QR_PRINT =
    "\x1d(k\x03\x00"
    "1Q0"s;

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamRendering,
    ::testing::Values(
        StreamCase{"CodeTablesFollowThePrintingTables",
                   "\x80\xa7\n\x1bt\x10\x80\xe7\n\x1bt\x63\x80\n\x1b@\x80\n"s,
                   {"Çº", "€ç", "€", "Ç"},
                   {"ESC t 99 (code table not in our printer profiles)"}},
        StreamCase{"UnknownCommandsAreSkippedAndListed",
                   "A\x1bp\x00\x19\xfa"
                   "B\x07"
                   "C\x1d(L\x04\x00"
                   "0pxyD\n"s,
                   {"ABCD"},
                   {"at 1: ESC p 0 25 250", "at 7: ?? 0x07", "at 9: GS ( L (9 bytes)"}},
        StreamCase{
            "AFullLineWrapsAtThePaperEdge",
            std::string(60, 'x') + "\n" + "\x1d!\x22" + std::string(20, 'y') + "\n",
            {std::string(48, 'x'), std::string(12, 'x'), std::string(16, 'y'), std::string(4, 'y')},
            {}},
        StreamCase{
            "AlignmentOnlyAtTheStartOfALine",
            "ab\x1b"
            "a\x01"
            "cd\n\x1b"
            "a\x09\n"s,
            {"abcd"},
            {"ESC a 1 (not at the beginning of a line: ignored)", "ESC a 9 (unknown alignment)"}},
        StreamCase{"QrWithoutDataOrTooWidePrintsNothing",
                   QR_PRINT + qr_store("ok") + QR_PRINT +
                       "\x1d(k\x03\x00"
                       "1C\x10"s +
                       qr_store(std::string(300, 'Z')) + QR_PRINT,
                   {},
                   {"QR print (no data stored: nothing printed)", "wider than the paper"},
                   1},
        StreamCase{"TruncatedCommandsDoNotReadPastTheEnd",
                   "x\n\x1d(k\xff\xff"
                   "1P0abc"s,
                   {"x"},
                   {}},
        StreamCase{"EndlessFeedStopsAtTheLongestReceipt",
                   "\x1b"
                   "3\xff" +
                       std::string(1000, '\n') + "never",
                   {},
                   {"longer than 2000 dots"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Streams made to cost the renderer work or memory out of proportion to their size. Each is drawn
// in a child process with a generous watchdog and a memory bound (an address-space limit where no
// sanitizer reserves its own, and the peak resident size in every build).
struct HostileCase {
    const char* name;
    std::function<std::string()> bytes;
    std::string note;  // a listed skipped entry contains this text
    std::size_t more_skipped;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

std::string repeated(const std::string& unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
// The streams are up to 16 MiB, the drawing of the longest paper 17 MB.
constexpr long PEAK_KIB = (SANITIZED ? 1024 : 256) * 1024;
constexpr rlim_t ADDRESS_SPACE = rlim_t{1} << 30;

class HostileStreams : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileStreams, DrawInTimeAndMemoryBoundedByTheirSize) {
    const HostileCase& c = GetParam();
    const std::string bytes = c.bytes();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (!SANITIZED) {
            const rlimit limit{ADDRESS_SPACE, ADDRESS_SPACE};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        std::string report;
        try {
            const Receipt r = render_receipt(bytes);
            report = std::to_string(r.more_skipped);
            for (const std::string& entry : r.skipped) {
                report += "\n" + entry;
            }
        } catch (const std::exception& e) {
            report = std::string("failed: ") + e.what();
        }
        for (std::string_view left = report; !left.empty();) {
            const ssize_t n = ::write(fds[1], left.data(), left.size());
            if (n <= 0) {
                break;
            }
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(60));
    bool finished = false;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = ::read(fds[0], buf, sizeof(buf));
            if (n > 0) {
                report.append(buf, static_cast<std::size_t>(n));
                continue;
            }
        }
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
            finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
    }
    for (char buf[4096];;) {
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);

    ASSERT_TRUE(finished) << "still drawing when the watchdog ran out";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_LE(usage.ru_maxrss, PEAK_KIB);
    ASSERT_FALSE(report.starts_with("failed")) << report;
    const std::size_t first_end = report.find('\n');
    EXPECT_EQ(report.substr(0, first_end), std::to_string(c.more_skipped)) << report;
    EXPECT_NE(report.find(c.note), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HostileStreams,
    ::testing::Values(
        // The paper runs out after a few hundred characters eight times the size; the rest of a
        // mebibyte of text must not be gathered or rescanned.
        HostileCase{"TextPastTheEndOfThePaper",
                    [] { return "\x1d!\x77" + std::string(1 << 20, 'A'); },
                    "longer than 30000 dots", 0},
        // Every byte starts no known command: listed up to a limit, then only counted.
        HostileCase{"SixteenMebibytesOfUnknownBytes", [] { return std::string(16 << 20, '\x01'); },
                    "at 19: ?? 0x01", (16u << 20) - MAX_LISTED_SKIPS},
        // The largest QR code, too wide for the paper at module 4, printed over and over: it is
        // encoded once.
        HostileCase{"StoredQrCodePrintedOverAndOver",
                    [] {
                        return "\x1d(k\x03\x00"
                               "1C\x04"s +
                               qr_store(std::string(2953, 'Q')) + repeated(QR_PRINT, 50000);
                    },
                    "wider than the paper", 50000 - MAX_LISTED_SKIPS},
        // Lines fed by 0 dots print over each other in place, so the paper never runs out.
        HostileCase{"LinesPrintedOverEachOtherInPlace",
                    [] { return "\x1d!\x77"s + repeated("AAAA\x1bJ\x00"s, 1 << 20); },
                    "prints over itself", 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CodeTables, EveryProfileTableReadsBackWhatTheDriverEncodes) {
    // Each upper byte the ESC/POS layer can produce reads back as the character it came from.
    ASSERT_FALSE(known_code_tables().empty());
    for (const CodeTable& table : known_code_tables()) {
        const CodePageDecoder& decoder = code_page_decoder(table.encoding);
        int mapped = 0;
        for (int b = 0x80; b < 0x100; ++b) {
            const char32_t c = decoder.decode(static_cast<unsigned char>(b));
            if (c == 0) {
                continue;
            }
            ++mapped;
            EXPECT_EQ(escpos::encode_codepage(to_utf8(c), table.encoding.c_str(), ""),
                      std::string(1, static_cast<char>(b)))
                << table.name << " byte " << b;
        }
        EXPECT_GE(mapped, 120) << table.name;
    }
}

}  // namespace
}  // namespace agent::receipt
