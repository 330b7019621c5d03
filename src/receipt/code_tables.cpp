/*
 * Supplies the printer code tables listed in the capability database and decoders for their upper
 * 128 bytes. The JSON text comes from a file named by an environment variable or from the built-in
 * copy, and is read into a table list kept for the whole process. Decoders are derived by running
 * the driver's own encoder in reverse, and are cached by encoding name.
 */
#include "code_tables.h"

#include "escpos/driver.h"
#include "escpos/text_encoding.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace agent::receipt {

namespace {

std::string capability_text() {
    const char* path = std::getenv(escpos::CAPABILITIES_ENV);
    // An empty variable counts as unset; a path that cannot be opened throws instead of falling
    // back to the built-in text.
    if (path == nullptr || *path == '\0') {
        return std::string(escpos::CapabilityDatabase::builtin_text());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::string("base de capacidades ESC/POS não encontrada: ") +
                                 path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<CodeTable> read_code_tables() {
    const std::string text = capability_text();
    // The driver's own parser checks the file as the agent would read it.
    static_cast<void>(escpos::CapabilityDatabase::parse(text));
    std::vector<CodeTable> tables;
    const auto doc = nlohmann::json::parse(text);
    for (const auto& [id, entry] : doc.at("profiles").items()) {
        for (const auto& page : entry.at("code_pages")) {
            const int esc_t = page.at("esc_t").get<int>();
            bool seen = false;
            // Profiles may repeat an esc_t number; the first entry met supplies the name and
            // encoding, and later ones are ignored.
            for (const CodeTable& t : tables) {
                seen = seen || t.esc_t == esc_t;
            }
            if (!seen) {
                tables.push_back({esc_t, page.at("name").get<std::string>(),
                                  page.at("encoding").get<std::string>()});
            }
        }
    }
    return tables;
}

}  // namespace

std::string to_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E7 becomes C3 A7: its top bits give 3, its low six bits 0x27.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

const std::vector<CodeTable>& known_code_tables() {
    // Built on the first call, so later changes to the environment have no effect. If reading
    // throws, the next call tries again.
    static const std::vector<CodeTable> tables = read_code_tables();
    return tables;
}

// The pointer refers into the static list, so callers don't own it; null means no profile lists
// the number.
const CodeTable* find_code_table(int esc_t) {
    for (const CodeTable& t : known_code_tables()) {
        if (t.esc_t == esc_t) {
            return &t;
        }
    }
    return nullptr;
}

CodePageDecoder::CodePageDecoder(const std::string& encoding) {
    // Single-byte code pages for receipt printers hold characters of the Basic Multilingual
    // Plane only; each one is encoded alone and kept when it gives exactly one upper byte.
    for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        bool complete = false;
        const std::string bytes =
            escpos::encode_codepage(to_utf8(c), encoding.c_str(), "", &complete);
        if (!complete || bytes.size() != 1) {
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes[0]);
        // Zero marks a free slot, so the lowest code point wins when several encode to one byte.
        // If U+00E9 encodes to 0x82, slot 2 receives 0xE9.
        if (b >= 0x80 && upper_[b - 0x80] == 0) {
            upper_[b - 0x80] = c;
        }
    }
}

const CodePageDecoder& code_page_decoder(const std::string& encoding) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<CodePageDecoder>, std::less<>> decoders;
    // Held during construction too, so each encoding is built once despite the 63,360 trial
    // encodings it takes. Entries are never removed, which keeps the returned references valid.
    std::lock_guard lock(mutex);
    auto it = decoders.find(encoding);
    if (it == decoders.end()) {
        it = decoders.emplace(encoding, std::make_unique<CodePageDecoder>(encoding)).first;
    }
    return *it->second;
}

}  // namespace agent::receipt
