// Fuzzes ticket data through validation, sanitising and the byte streams of both receipt layouts,
// each captured as the one raw document the agent would submit. The first input byte picks the
// shape: bit 0 set, the rest is JSON text taken as the `data` object; clear, the rest is split
// at 0xFF bytes into header, code, services, created_date, footer and qrcode (bytes that are not
// UTF-8 read as Latin-1, so every text is one a parsed message could carry), with bit 1 reading
// the qrcode piece as JSON when it parses.
//
// Checked: validation answers without throwing; every sanitised field is valid UTF-8, holds no
// control character of the removed class and no more code points than its limit; an accepted
// ticket renders in both layouts to a stream that starts with ESC @ and ends with the cut, in
// which no ticket text starts a printer command of its own (only the layout's commands decode,
// one init, one cut), whose QR data stays within 500 bytes, whose wrapped service lines of more
// than one word stay within 40 characters, and whose size stays under a bound set by the field
// limits. Any crash, sanitizer report or broken invariant is a finding.
#include "base/utf8.h"
#include "escpos/decoder.h"
#include "escpos/ticket.h"
#include "receipt/ticket_bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using agent::escpos::Op;
using agent::escpos::TicketData;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

constexpr std::string_view FIELDS[] = {"header",       "code",   "services",
                                       "created_date", "footer", "qrcode"};

// Valid UTF-8 sequences as they are; any other byte as the Latin-1 character of that value.
std::string as_text(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead >= 0xF0) {
            len = 4;
        } else if (lead >= 0xE0) {
            len = 3;
        } else if (lead >= 0xC0) {
            len = 2;
        }
        if (lead < 0x80) {
            out += bytes[i];
        } else if (i + len <= bytes.size() && agent::base::is_valid_utf8(bytes.substr(i, len))) {
            out += bytes.substr(i, len);
            i += len - 1;
        } else {
            out += static_cast<char>(0xC0 | (lead >> 6));
            out += static_cast<char>(0x80 | (lead & 0x3F));
        }
        ++i;
    }
    return out;
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

bool has_control(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
            return true;
        }
    }
    return false;
}

bool parse_ticket(std::string_view input, TicketData& data) {
    const auto mode = static_cast<unsigned char>(input[0]);
    const std::string_view rest = input.substr(1);
    if ((mode & 1) != 0) {
        try {
            data = TicketData::parse(rest);
        } catch (const std::exception&) {
            return false;  // a message that does not parse never reaches a print job
        }
        return true;
    }
    data = TicketData::object();
    std::size_t start = 0;
    for (const std::string_view field : FIELDS) {
        if (start > rest.size()) {
            break;
        }
        const std::size_t end = std::min(rest.find('\xff', start), rest.size());
        const std::string text = as_text(rest.substr(start, end - start));
        start = end + 1;
        if (field == "qrcode" && (mode & 2) != 0) {
            try {
                data[std::string(field)] = TicketData::parse(text);
                continue;
            } catch (const std::exception&) {
            }
        }
        data[std::string(field)] = text;
    }
    return true;
}

void check_sanitised(const TicketData& data) {
    if (!data.is_object()) {
        return;
    }
    for (const auto& [key, value] : data.items()) {
        const std::string clean = agent::escpos::sanitize_field(value, key);
        check(agent::base::is_valid_utf8(clean));
        check(!has_control(clean));
        check(code_points(clean) <= agent::escpos::field_limit(key));
    }
}

// Ticket text of at most 500 + 4 * 500 code points (no character encodes to more than 4 bytes
// in either layout's encoding), one blank and one CR LF per wrapped line, the QR data, and the
// layout's own bytes.
constexpr std::size_t STREAM_BOUND = 8192;

void check_stream(const std::string& bytes, bool classic) {
    check(bytes.size() <= STREAM_BOUND);
    const auto commands = agent::escpos::parse_escpos(bytes);
    check(!commands.empty());
    check(commands.front().op == Op::init);
    check(commands.back().op == Op::cut || commands.back().op == Op::feed_cut);
    int inits = 0;
    int cuts = 0;
    bool in_services = false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& c = commands[i];
        check(c.op != Op::unknown);
        inits += c.op == Op::init ? 1 : 0;
        cuts += (c.op == Op::cut || c.op == Op::feed_cut) ? 1 : 0;
        if (c.op == Op::qr_store) {
            check(c.data.size() <= 500);
        }
        if (classic) {
            // The services block: after "SERVICOS:" and its CR LF and ESC E 0, one line of
            // text each, up to the empty line or the next command.
            if (c.op == Op::text && c.data == "SERVICOS:") {
                in_services = true;
            } else if (in_services) {
                if (c.op == Op::text) {
                    check(!c.data.empty() && c.data[0] == ' ');
                    if (c.data.substr(1).find(' ') != std::string_view::npos) {
                        check(c.data.size() <= 1 + 40);
                    }
                } else if ((c.op == Op::cr_lf && commands[i - 1].op == Op::cr_lf) ||
                           (c.op != Op::cr_lf && c.op != Op::bold)) {
                    in_services = false;
                }
            }
        }
    }
    check(inits == 1);
    check(cuts == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    TicketData data;
    if (!parse_ticket(std::string_view(reinterpret_cast<const char*>(bytes), size), data)) {
        return 0;
    }
    const agent::base::Outcome valid = agent::escpos::validate_print_data(data);
    check(valid.ok == valid.message.empty());
    check_sanitised(data);
    if (!valid.ok) {
        return 0;
    }
    check_stream(agent::receipt::ticket_bytes(data, agent::receipt::CLASSIC_MODEL), true);
    check_stream(agent::receipt::ticket_bytes(data, "default"), false);
    return 0;
}
