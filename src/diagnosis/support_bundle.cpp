/*
 * Collects the diagnosis report, settings, logs, spooler state and a test ticket into memory as
 * named files, hides the tokens in them, and packs them into one ZIP archive. write_bundle drives
 * it: bundle_files gathers and redacts, zip_archive serialises the result, and the archive is
 * written in one call. Most sources that fail leave an empty file or a Portuguese note instead of
 * ending the bundle. Redaction runs last over every gathered file and has to finish before
 * zipping, because the archive stores each file's size and checksum.
 */
#include "support_bundle.h"

#include "base/logging.h"
#include "config/config.h"
#include "config/durable_file.h"
#include "config/provisioned_token.h"
#include "escpos/classic_layout.h"
#include "escpos/default_layout.h"
#include "escpos/driver.h"
#include "printing/printer_service.h"
#include "spooler/spooler.h"
#include "ticket_picture.h"

#include <array>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

namespace agent::diagnosis {

namespace {

constexpr const char* HIDDEN = "***";

// CRC-32 as the ZIP format requires it, one byte per step through a 256-entry table that is built
// on the first call. Empty input gives 0, since the start value and the final inversion cancel
// out.
std::uint32_t crc32(std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                // Each of the eight rounds shifts one bit out at the low end; the polynomial is
                // therefore in its bit-reversed form.
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// ZIP numbers are little-endian, so the low byte goes first: 0x0800 is written as 00 08. Bits
// above the sixteenth are dropped.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The file's bytes, "" when it cannot be read; never in the way of a save or a log rotation.
std::string read_file(const std::filesystem::path& path) {
    try {
        return config::read_shared(path);
    } catch (const std::system_error&) {
        return {};
    }
}

void replace_all(std::string& text, const std::string& secret) {
    // An empty secret is found at every position, so the loop below would insert asterisks
    // forever. Callers rely on this to pass tokens that were not found.
    if (secret.empty()) {
        return;
    }
    // The search resumes after the three asterisks just written (the length of HIDDEN), so a
    // secret that itself occurs in "***" cannot match its own replacement endlessly.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), HIDDEN);
    }
}

// The settings file as support sees it: the token's protected form replaced, whether the file
// parses or not.
std::string redacted_settings(const std::string& text) {
    try {
        auto c = config::AgentConfig::parse(text);
        if (c.is_object() && c.contains("auth_token_encrypted")) {
            c["auth_token_encrypted"] = HIDDEN;
        }
        // Invalid UTF-8 in a value is substituted instead of making dump throw, so a file that
        // parsed keeps its structure here.
        return c.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception&) {
        // Text that does not parse is patched in place: the key, colon and spacing are kept as $1
        // and only the quoted value changes, so support still sees the syntax error as it stands.
        static const std::regex stored(R"re(("auth_token_encrypted"\s*:\s*)"[^"]*")re");
        return std::regex_replace(text, stored, std::string("$1\"") + HIDDEN + "\"");
    }
}

// Each failure ends the listing with a line saying so and returns what was gathered up to there,
// so the bundle gets a file in every case. The configured printer is opened even when the list
// does not contain it, and the open error then becomes part of the listing.
std::string spooler_listing(const DiagnosisOptions& options, const std::string& printer) {
    using namespace spooler;
    if (!options.spooler) {
        return "spooler indisponível nesta versão\n";
    }
    std::string out = "Impressoras:\n";
    auto printers = options.spooler->enum_printers();
    if (!printers) {
        return out + "  erro: " + printers.error() + "\n";
    }
    for (const auto& name : printers.value()) {
        out += "  " + name + (name == printer ? "  (configurada)" : "") + "\n";
    }
    out += "\nFila de '" + printer + "':\n";
    auto handle = PrinterHandle::open(*options.spooler, printer, Access::standard);
    if (!handle) {
        return out + "  não abriu: " + handle.error() + "\n";
    }
    // A failed state query only leaves this line out; the queue is still listed.
    if (auto info = options.spooler->get_printer(handle->id())) {
        // The longest line has 49 characters with two eight-digit hexadecimal values, so it fits
        // with its terminator.
        char line[64];
        std::snprintf(line, sizeof line, "  estado: status=0x%x atributos=0x%x\n", info->status,
                      info->attributes);
        out += line;
    }
    auto jobs = options.spooler->enum_jobs(handle->id());
    if (!jobs) {
        return out + "  erro: " + jobs.error() + "\n";
    }
    if (jobs->empty()) {
        out += "  vazia\n";
    }
    for (const JobInfo& job : jobs.value()) {
        char line[64];
        std::snprintf(line, sizeof line, "  trabalho %u status=0x%x\n", job.job_id, job.status);
        out += line;
    }
    return out;
}

// The test ticket exactly as the configured layout sends it to the printer.
// The test ticket's bytes as the agent sends them for the settings' layout and printer profile.
std::string test_ticket_bytes(const std::string& model, const std::string& profile_name) {
    using namespace escpos;
    using namespace printing;
    // No name and the default profile's name count as the same case. The classic layout then gets
    // a null profile and uses its built-in defaults, while the other layout needs a profile object
    // and gets the default one.
    const bool preset = profile_name.empty() || profile_name == DEFAULT_PRINTER_PROFILE;
    const PrinterProfile profile = resolve_printer_profile(
        CapabilityDatabase::load(), preset ? DEFAULT_PRINTER_PROFILE : profile_name);
    if (model == "thermal_classic") {
        return build_classic_ticket(test_ticket(), preset ? nullptr : &profile);
    }
    EscposStream stream(profile);
    format_ticket(stream, test_ticket());
    stream.close();
    return stream.bytes();
}

}  // namespace

// Lays out the archive in three parts: a local header and the data for each file, then the central
// directory that repeats the headers with offsets, then the end record. The directory is built in
// the same pass and appended afterwards. Sizes and offsets have 32 bits and the file count 16,
// with no ZIP64 records, so the archive must stay below 4 GiB and 65535 files.
std::string zip_archive(const std::vector<BundleFile>& files) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    // DOS time packs hours, minutes and half seconds into 5, 6 and 5 bits, so it has a two-second
    // resolution: 13:45:30 becomes 13<<11 | 45<<5 | 15 = 0x6DAF.
    const auto dos_time =
        static_cast<std::uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    // DOS years count from 1980 and tm_year from 1900, hence the 80: a tm_year of 100 is stored as
    // 20. tm_mon starts at 0 and the DOS month at 1.
    const auto dos_date =
        static_cast<std::uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Bit 11 of the general-purpose flags, which tells readers that names are UTF-8; it has to be
    // set in both headers of a file.
    constexpr std::uint32_t UTF8_NAMES = 0x0800;
    std::string out;
    std::string central;
    for (const BundleFile& f : files) {
        // Taken before the local header is appended, because the directory entry must point at the
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(f.bytes);
        const auto size = static_cast<std::uint32_t>(f.bytes.size());
        const auto name_len = static_cast<std::uint32_t>(f.name.size());
        // Low byte first, this signature reads "PK" 03 04 in the file.
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, UTF8_NAMES);
        put16(out, 0);  // stored
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, crc);
        // Compressed and uncompressed size are equal because the data is stored as it is.
        put32(out, size);
        put32(out, size);
        put16(out, name_len);
        put16(out, 0);
        out += f.name;
        out += f.bytes;

        // The directory entry repeats flags, time, checksum, sizes and name from the local header;
        // readers may compare the two, so a change to one belongs in both.
        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, UTF8_NAMES);
        put16(central, 0);
        put16(central, dos_time);
        put16(central, dos_date);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, name_len);
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central += f.name;
    }
    // Has to be read before the directory is appended, as it is where the directory starts.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The entry count is written twice, for this disk and for the whole archive, which are the
    // same in a single-file archive.
    put16(out, static_cast<std::uint32_t>(files.size()));
    put16(out, static_cast<std::uint32_t>(files.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

// The reports come first, then settings, logs, spooler and ticket, and the tokens are hidden in
// all of them at the end. A file added to this list must be pushed before that last loop to be
// covered by it.
std::vector<BundleFile> bundle_files(const Report& report, const DiagnosisOptions& options) {
    std::vector<BundleFile> files;
    files.push_back({"relatorio.txt", format_text(report)});
    files.push_back({"relatorio.json", format_json(report)});

    const std::filesystem::path settings_path = options.settings_dir / config::CONFIG_FILE_NAME;
    // The raw text is kept beside the layered settings: the raw file shows what the user's file
    // holds, the effective one what results from all layers. When the text is empty or unreadable,
    // only the effective settings go in.
    const std::string settings_text = read_file(settings_path);
    // The settings as the agent takes them, in their layers (the machine's, the policy).
    const config::LayeredConfig layers = config::load_layers(settings_path);
    config::AgentConfig settings = layers.config;
    std::string stored;
    std::string token;
    try {
        if (settings["auth_token_encrypted"].is_string()) {
            // `stored` is set before decrypting, so when decryption throws, the protected form is
            // still known to the final redaction even though `token` stays empty.
            stored = settings["auth_token_encrypted"].get<std::string>();
            token = stored.empty() ? std::string() : config::_decrypt_token(stored);
        }
    } catch (const std::exception&) {
        // What cannot be read is shown as it is below, with the protected token hidden.
    }
    if (!settings_text.empty()) {
        files.push_back({"configuracoes.json", redacted_settings(settings_text)});
    }
    nlohmann::ordered_json effective = nlohmann::ordered_json::object();
    for (const auto& [key, value] : settings.items()) {
        // Indexed by the numeric value of the setting's layer, so the texts must stay in the order
        // of that enumeration.
        static constexpr const char* ORIGINS[] = {"padrão", "padrão da máquina", "usuário",
                                                  "definido pelo administrador"};
        // An empty token is shown as empty rather than hidden, which lets support see that none is
        // configured.
        effective[key] = {{"valor", key == "auth_token_encrypted" && !stored.empty()
                                        ? nlohmann::ordered_json(HIDDEN)
                                        : nlohmann::ordered_json(value)},
                          {"origem", ORIGINS[static_cast<int>(layers.layer(key))]}};
    }
    files.push_back(
        {"configuracoes_efetivas.json",
         effective.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"});

    std::string log_name(base::LOG_FILE_NAME);
    // Index 0 is the current log and 1 up to and including LOG_BACKUP_COUNT are the rotated ones,
    // named with ".1", ".2" and so on.
    for (int n = 0; n <= base::LOG_BACKUP_COUNT; ++n) {
        const std::string name = n == 0 ? log_name : log_name + "." + std::to_string(n);
        std::error_code ec;
        // The error_code overload makes a log that does not exist or cannot be examined a plain
        // false instead of an exception.
        if (std::filesystem::is_regular_file(options.settings_dir / name, ec)) {
            files.push_back({"logs/" + name, read_file(options.settings_dir / name)});
        }
    }

    const std::string printer =
        settings["printer_name"].is_string() ? settings["printer_name"].get<std::string>() : "";
    files.push_back({"impressoras.txt", spooler_listing(options, printer)});

    const std::string model = settings["receipt_model"].is_string()
                                  ? settings["receipt_model"].get<std::string>()
                                  : std::string("default");
    try {
        const std::string bytes = test_ticket_bytes(model, config::get_printer_profile(settings));
        // Pushed before the picture is drawn, so an exception from the drawing still leaves the
        // bytes in the bundle next to the error note. If building the bytes fails, only the note
        // is added.
        files.push_back({"ticket_teste.bin", bytes});
        TicketPicture picture = ticket_picture(bytes);
        if (!picture.png.empty()) {
            files.push_back({"ticket_teste.png", std::move(picture.png)});
        } else {
            files.push_back({"ticket_teste.png.txt", picture.missing + "\n"});
        }
    } catch (const std::exception& e) {
        files.push_back({"ticket_teste.erro.txt", std::string(e.what()) + "\n"});
    }

    // Nothing secret leaves, whatever a file might hold: the machine's token neither.
    const std::string machine_token = config::provisioned_token();
    // Covers every file, including the logs and the binary ticket. The replacement can change a
    // file's length, which is harmless here because the archive's sizes and checksums are computed
    // later.
    for (BundleFile& f : files) {
        replace_all(f.bytes, token);
        replace_all(f.bytes, stored);
        replace_all(f.bytes, machine_token);
    }
    return files;
}

void write_bundle(const std::filesystem::path& file, const Report& report,
                  const DiagnosisOptions& options) {
    // The archive is complete in memory before the destination is touched, so a failure while
    // gathering leaves that file as it was.
    const std::string zip = zip_archive(bundle_files(report, options));
    // It holds the logs, which the settings folder keeps from other users.
    try {
        config::write_private_file(file, zip);
    } catch (const std::system_error&) {
        throw std::runtime_error("não foi possível gravar " + file.string());
    }
}

}  // namespace agent::diagnosis
