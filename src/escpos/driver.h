// Our ESC/POS driver: text styles, text lines, QR codes and cuts turned into bytes for a printer
// profile, collected and submitted at close as one raw spooler job.
#pragma once

#include "spooler/spooler.h"

#include <string>
#include <string_view>
#include <vector>

namespace agent::escpos {

// The environment variable that points the driver at a capability database file. Without it
// the driver uses the copy built into the program.
inline constexpr const char* CAPABILITIES_ENV = "ESCPOS_CAPABILITIES_FILE";
// Where the packaged program keeps the database, inside its data folder.
inline constexpr std::string_view CAPABILITIES_DATA_DIR = "escpos";
inline constexpr std::string_view CAPABILITIES_FILE_NAME = "capabilities.json";

struct CodePage {
    std::string name;
    int esc_t = 0;         // the ESC t number that selects it
    std::string encoding;  // ICU's name for it
};

struct PrinterProfile {
    std::string id;
    int columns = 48;  // font A at normal size
    int dots = 576;    // printable dots across
    bool native_qr = true;
    int raster_band_rows = 24;  // rows per GS v 0 when the QR code goes as an image
    bool feed_and_cut = true;   // GS V 65 0; otherwise line feeds and GS V 1
    // FS . after every ESC @: the printer starts, and returns after each initialise, in a
    // double-byte mode that pairs every byte above 0x7F with the next.
    bool init_cancels_kanji = false;
    // Each line printed at the largest size up to the one asked that keeps it on one line,
    // wrapped at word boundaries when none does; otherwise the printer breaks lines itself.
    bool fit_lines = false;
    // The ESC t number the printer uses after ESC @, -1 when unknown.
    int power_on_table = -1;
    std::vector<CodePage> code_pages;  // in order of preference
};

// The profile the layouts use when the settings name none.
inline constexpr std::string_view DEFAULT_PRINTER_PROFILE = "TM-T20II";

// The profile's first code page that encodes every Portuguese letter. Throws
// std::runtime_error when it has none.
const CodePage& portuguese_code_page(const PrinterProfile& profile);

// ESC @, then FS . where the profile needs it.
std::string init_bytes(const PrinterProfile& profile);

class CapabilityDatabase {
public:
    // Throws std::runtime_error on malformed content.
    static CapabilityDatabase parse(std::string_view json_text);
    // The file named by CAPABILITIES_ENV, else the built-in copy. Throws when the named file
    // cannot be read or parsed.
    static CapabilityDatabase load();
    static std::string_view builtin_text();

    // Throws std::runtime_error for an unknown profile.
    const PrinterProfile& profile(std::string_view id) const;
    // In the file's order.
    const std::vector<PrinterProfile>& profiles() const { return profiles_; }

private:
    std::vector<PrinterProfile> profiles_;
};

enum class Align { left = 0, center = 1, right = 2 };

// What the default layout asks of a driver. Every call may throw.
class EscposDriver {
public:
    virtual ~EscposDriver() = default;
    // Style of the lines that follow. Width and height are multiples of the normal size, 1-8.
    virtual void set(Align align, bool bold, int width, int height) = 0;
    // Alignment only; the other attributes stay as they are.
    virtual void set_align(Align align) = 0;
    // The text and a line end; "" prints an empty line.
    virtual void textln(std::string_view text) = 0;
    // A QR code of `text` with module size `size` (1-16). An empty text prints nothing; more
    // than 2331 bytes (byte mode, level M) throw.
    virtual void qr(std::string_view text, int size) = 0;
    // Feeds to the cutter and cuts.
    virtual void cut() = 0;
    // Ends the output.
    virtual void close() = 0;
    // Ends the output after a failure: what was collected is dropped, so a half-built ticket
    // never prints. Does not throw.
    virtual void abandon() noexcept = 0;
};

// Builds the byte stream for a profile: ESC @ (and FS . where the profile needs it), ESC t with
// the profile's first code page that covers Portuguese, then each call's commands. Characters
// the code page lacks print as "?". QR codes go as the printer's own symbol or, on profiles
// without one, as a raster image of the same symbol.
class EscposStream : public EscposDriver {
public:
    explicit EscposStream(PrinterProfile profile);

    void set(Align align, bool bold, int width, int height) override;
    void set_align(Align align) override;
    void textln(std::string_view text) override;
    void qr(std::string_view text, int size) override;
    void cut() override;
    void close() override { closed_ = true; }
    void abandon() noexcept override { closed_ = true; }

    const std::string& bytes() const { return out_; }
    const CodePage& code_page() const { return code_page_; }

protected:
    void check_open() const;
    bool closed_ = false;

private:
    void size_bytes(int width, int height);

    PrinterProfile profile_;
    CodePage code_page_;
    std::string out_;
    // The size asked by the last set(), for profiles that fit lines.
    int width_ = 1;
    int height_ = 1;
};

// An EscposStream opened on a spooler printer; close submits the ticket as one raw job.
class SpoolerEscposPrinter final : public EscposStream {
public:
    // Throws std::runtime_error with the spooler's text when the printer cannot be opened.
    SpoolerEscposPrinter(spooler::Spooler& spooler, std::string printer, PrinterProfile profile);
    // Submits once; later calls do nothing. Throws when the submission fails.
    void close() override;
    // Submits nothing; later calls do nothing.
    void abandon() noexcept override;

private:
    spooler::Spooler& spooler_;
    std::string printer_;
};

}  // namespace agent::escpos
