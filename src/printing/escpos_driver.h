// Our ESC/POS driver: text styles, text lines, QR codes and cuts turned into bytes for a printer
// profile, collected and submitted at close as one raw spooler job.
#pragma once

#include "spooler.h"

#include <string>
#include <string_view>
#include <vector>

namespace agent::printing {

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
    int columns = 48;
    bool native_qr = true;
    std::vector<CodePage> code_pages;  // in order of preference
};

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

// Builds the byte stream for a profile: ESC @, ESC t with the profile's first code page that
// covers Portuguese, then each call's commands. Characters the code page lacks print as "?".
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
    PrinterProfile profile_;
    CodePage code_page_;
    std::string out_;
};

// An EscposStream opened on a spooler printer; close submits the ticket as one raw job.
class SpoolerEscposPrinter final : public EscposStream {
public:
    // Throws std::runtime_error with the spooler's text when the printer cannot be opened.
    SpoolerEscposPrinter(Spooler& spooler, std::string printer, PrinterProfile profile);
    // Submits once; later calls do nothing. Throws when the submission fails.
    void close() override;
    // Submits nothing; later calls do nothing.
    void abandon() noexcept override;

private:
    Spooler& spooler_;
    std::string printer_;
};

}  // namespace agent::printing
