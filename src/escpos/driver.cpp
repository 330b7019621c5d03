/*
 * Builds the printer's bytes from a profile and hands them to the spooler in one go. A profile
 * comes out of a JSON capability database; a stream copies it, picks its code page and appends
 * each call's commands to one buffer. Nothing is submitted until the spooler printer closes, and
 * the closed flag then makes further drawing calls throw.
 */
#include "driver.h"

#include "capabilities_builtin.h"
#include "raster_qr.h"
#include "spooler/raw_submission.h"
#include "text_encoding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace agent::escpos {

namespace {

// Letters a Portuguese ticket needs; a code page must encode them all to be chosen.
constexpr std::string_view PORTUGUESE = "ÁÀÂÃÉÊÍÓÔÕÚÜÇáàâãéêíóôõúüçºª";

// What a version-40 symbol holds in byte mode at error-correction level M, the level sent.
constexpr std::size_t QR_MAX_DATA = 2331;

// Line feeds before a cut on profiles that have no feed-and-cut command.
constexpr std::size_t CUT_FEED_LINES = 5;

// Each int is narrowed to one byte, so values must lie within 0 to 255. Zero bytes are kept,
// because they are appended one by one and not read as a terminator.
std::string command(std::initializer_list<int> bytes) {
    std::string out;
    for (const int b : bytes) {
        out += static_cast<char>(b);
    }
    return out;
}

}  // namespace

// Keys read with at() are required and throw when absent, while value() keeps the default already
// in PrinterProfile. JSON errors are rethrown as std::runtime_error; the range error below is not
// a JSON exception and passes the catch unchanged.
CapabilityDatabase CapabilityDatabase::parse(std::string_view json_text) {
    CapabilityDatabase db;
    try {
        const auto doc = nlohmann::json::parse(json_text);
        for (const auto& [id, entry] : doc.at("profiles").items()) {
            PrinterProfile p;
            p.id = id;
            p.columns = entry.at("columns").at("font_a").get<int>();
            p.dots = entry.value("dots_per_line", p.dots);
            p.native_qr = entry.at("qr").at("native").get<bool>();
            p.raster_band_rows = entry.at("qr").value("raster_band_rows", p.raster_band_rows);
            if (const auto cut = entry.find("cut"); cut != entry.end()) {
                p.feed_and_cut = cut->value("feed_and_cut", p.feed_and_cut);
            }
            p.init_cancels_kanji = entry.value("init_cancels_kanji", p.init_cancels_kanji);
            p.fit_lines = entry.value("fit_lines", p.fit_lines);
            p.power_on_table = entry.value("power_on_table", p.power_on_table);
            // textln divides by these columns: with the minimum of 8 and the largest scale of 8 a
            // line still holds one character, never zero.
            if (p.columns < 8 || p.dots < 64 || p.raster_band_rows < 1) {
                throw std::runtime_error("perfil " + id +
                                         ": colunas, pontos ou faixas fora do limite");
            }
            for (const auto& page : entry.at("code_pages")) {
                p.code_pages.push_back({page.at("name").get<std::string>(),
                                        page.at("esc_t").get<int>(),
                                        page.at("encoding").get<std::string>()});
            }
            db.profiles_.push_back(std::move(p));
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("base de capacidades ESC/POS inválida: ") + e.what());
    }
    return db;
}

std::string_view CapabilityDatabase::builtin_text() {
    return BUILTIN_CAPABILITIES;
}

CapabilityDatabase CapabilityDatabase::load() {
    // Windows hands the file over as wide text: its folder may hold letters the ANSI code page
    // has not.
#ifdef _WIN32
    const wchar_t* value = _wgetenv(std::filesystem::path(CAPABILITIES_ENV).c_str());
#else
    const char* value = std::getenv(CAPABILITIES_ENV);
#endif
    // A variable set to an empty string counts as unset and selects the built-in copy.
    if (value == nullptr || *value == 0) {
        return parse(builtin_text());
    }
    const std::filesystem::path path(value);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // u8string keeps letters outside the ANSI code page as UTF-8; its bytes are copied over
        // one by one to fit the std::string message.
        const std::u8string name = path.u8string();
        throw std::runtime_error(std::string("base de capacidades ESC/POS não encontrada: ") +
                                 std::string(name.begin(), name.end()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

// The result refers into the profile and is valid only as long as that profile lives. A page that
// lacks even one of the letters is passed over.
const CodePage& portuguese_code_page(const PrinterProfile& profile) {
    for (const auto& page : profile.code_pages) {
        if (codepage_covers(PORTUGUESE, page.encoding.c_str())) {
            return page;
        }
    }
    throw std::runtime_error("o perfil " + profile.id +
                             " não tem tabela de caracteres para português");
}

std::string init_bytes(const PrinterProfile& profile) {
    std::string out = command({0x1B, 0x40});
    // Has to follow ESC @, since the initialise itself brings the double-byte mode back.
    if (profile.init_cancels_kanji) {
        out += command({0x1C, 0x2E});
    }
    return out;
}

// The reference points into this database, so copy the profile if it must outlive it.
const PrinterProfile& CapabilityDatabase::profile(std::string_view id) const {
    for (const auto& p : profiles_) {
        if (p.id == id) {
            return p;
        }
    }
    throw std::runtime_error("perfil de impressora desconhecido: " + std::string(id));
}

// The code page is chosen from profile_, not from the parameter, which has been moved from by
// then; this relies on profile_ being declared before code_page_. ESC t comes after the
// initialise, which would otherwise reset the table.
EscposStream::EscposStream(PrinterProfile profile)
    : profile_(std::move(profile)), code_page_(portuguese_code_page(profile_)) {
    out_ = init_bytes(profile_) + command({0x1B, 0x74, code_page_.esc_t});
}

void EscposStream::check_open() const {
    if (closed_) {
        throw std::logic_error("impressora ESC/POS já fechada");
    }
}

void EscposStream::set(Align align, bool bold, int width, int height) {
    check_open();
    // Checked before anything is appended, so a rejected call leaves the buffer and the remembered
    // size as they were.
    if (width < 1 || width > 8 || height < 1 || height > 8) {
        throw std::invalid_argument("tamanho de texto fora de 1 a 8: " + std::to_string(width) +
                                    "x" + std::to_string(height));
    }
    out_ += command({0x1B, 0x61, static_cast<int>(align)});
    out_ += command({0x1B, 0x45, bold ? 1 : 0});
    width_ = width;
    height_ = height;
    // With fit_lines the size is only remembered here, because textln chooses and sends one for
    // each text.
    if (!profile_.fit_lines) {
        size_bytes(width, height);
    }
}

void EscposStream::size_bytes(int width, int height) {
    // Width less one goes in the high four bits and height less one in the low four: 3x3 gives
    // 0x22, 2x1 gives 0x10.
    out_ += command({0x1D, 0x21, ((width - 1) << 4) | (height - 1)});
}

void EscposStream::set_align(Align align) {
    check_open();
    out_ += command({0x1B, 0x61, static_cast<int>(align)});
}

void EscposStream::textln(std::string_view text) {
    check_open();
    if (!profile_.fit_lines) {
        out_ += encode_codepage(text, code_page_.encoding.c_str(), "?");
        out_ += '\n';
        return;
    }
    // The largest size up to the one asked whose characters fit the line; when none does, the
    // normal size, wrapped between words so that the printer does not break one.
    const std::size_t length = code_points(text);
    // With 48 columns and 3x3 asked, 17 characters would need 51 columns, so the scale drops to 2,
    // where they take 34.
    int scale = std::min(width_, height_);
    while (scale > 1 &&
           length * static_cast<std::size_t>(scale) > static_cast<std::size_t>(profile_.columns)) {
        --scale;
    }
    const int width = std::min(width_, scale);
    const int height = std::min(height_, scale);
    size_bytes(width, height);
    // The limit is in characters at the chosen size: 48 columns at width 2 hold 24. A scale above
    // 1 already fits on one line, so wrapping matters at normal size.
    std::vector<std::string> lines =
        wrap_words(text, static_cast<std::size_t>(profile_.columns / width), true);
    if (lines.empty()) {
        lines.emplace_back();  // an empty line still feeds
    }
    for (const std::string& line : lines) {
        out_ += encode_codepage(line, code_page_.encoding.c_str(), "?");
        out_ += '\n';
    }
}

void EscposStream::qr(std::string_view text, int size) {
    check_open();
    if (size < 1 || size > 16) {
        throw std::invalid_argument("tamanho de QR fora de 1 a 16: " + std::to_string(size));
    }
    if (text.empty()) {
        return;  // a symbol without data cannot be printed
    }
    if (text.size() > QR_MAX_DATA) {
        throw std::invalid_argument("dados demais para um QR code");
    }
    // The size and length checks above apply to both ways of printing, so a text too long for a
    // symbol throws on raster profiles too.
    if (!profile_.native_qr) {
        out_ += raster_qr_bytes(text, size, profile_.dots, profile_.raster_band_rows);
        return;
    }
    // The order matters: model, module size and error correction are set first, then the data is
    // stored, and the last command prints what was stored.
    out_ += qr_command(0x41, command({0x32, 0x00}));  // model 2
    out_ += qr_command(0x43, command({size}));
    out_ += qr_command(0x45, command({0x31}));  // error correction M
    // The leading 0x30 is a parameter of the store command and not part of the symbol: a 10-byte
    // text passes 11 bytes here.
    out_ += qr_command(0x50, "\x30" + std::string(text));
    out_ += qr_command(0x51, command({0x30}));
}

void EscposStream::cut() {
    check_open();
    if (profile_.feed_and_cut) {
        out_ += command({0x1D, 0x56, 0x41, 0x00});  // feed to the cutter, full cut
        return;
    }
    // The plainest cut: the text above clears the cutter after a few lines.
    out_ += std::string(CUT_FEED_LINES, '\n');
    out_ += command({0x1D, 0x56, 0x01});
}

SpoolerEscposPrinter::SpoolerEscposPrinter(spooler::Spooler& spooler, std::string printer,
                                           PrinterProfile profile)
    : EscposStream(std::move(profile)), spooler_(spooler), printer_(std::move(printer)) {
    // Opened only to find out early that the printer is unreachable, before a ticket is built. The
    // handle ends with the constructor, and close submits by printer name.
    auto handle = spooler::PrinterHandle::open(spooler_, printer_, spooler::Access::standard);
    if (!handle) {
        throw std::runtime_error(handle.error());
    }
}

void SpoolerEscposPrinter::abandon() noexcept {
    closed_ = true;  // the bytes collected so far are dropped, never submitted
}

// Must be called explicitly: destroying the object without it submits nothing. After abandon it
// returns at once.
void SpoolerEscposPrinter::close() {
    if (closed_) {
        return;
    }
    // Set before submitting, so that a second close after a failure cannot send the ticket again.
    closed_ = true;
    // An empty string means success; anything else is the error text to throw.
    const std::string failure = spooler::submit_raw_document(spooler_, printer_, bytes());
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
}

}  // namespace agent::escpos
