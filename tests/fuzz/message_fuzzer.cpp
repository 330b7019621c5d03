// Fuzzes what the agent does with a message from the server: parsing, the type dispatch, the
// print job's id and data, the result it would send back, and both receipt layouts on the
// ticket data. Any crash, sanitizer report or broken invariant is a finding.
#include "channel/protocol.h"
#include "printing/classic_layout.h"
#include "printing/default_layout.h"
#include "printing/escpos_driver.h"
#include "printing/ticket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using agent::channel::Message;

const agent::printing::PrinterProfile& profile() {
    static const auto p = agent::printing::CapabilityDatabase::parse(
                              agent::printing::CapabilityDatabase::builtin_text())
                              .profile("TM-T20II");
    return p;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    const auto message = agent::channel::_parse_message(text);
    if (!message) {
        return 0;
    }
    const std::string type = agent::channel::type_text(*message);
    const auto type_it = message->find("type");
    if (type_it == message->end() || !agent::channel::is_valid_server_type(*type_it) ||
        *type_it != "print") {
        return 0;
    }
    const auto id_it = message->find("id");
    const Message id = id_it == message->end() ? Message("unknown") : *id_it;
    const auto data = message->find("data");
    const agent::Outcome valid = data == message->end()
                                     ? agent::Outcome::failure("Campo 'data' ausente ou inválido")
                                     : agent::printing::validate_print_data(*data);
    // What goes back is one ASCII line that reads back to the same id and message.
    const std::string result = agent::channel::print_result_message(id, "error", valid.message);
    check(ascii(result));
    const Message back = Message::parse(result);
    check(back["message"] == valid.message);
    if (valid.ok) {
        const std::string classic = agent::printing::build_classic_ticket(*data);
        check(classic.size() >= 2 && classic.substr(0, 2) == "\x1b@");
        agent::printing::EscposStream stream(profile());
        agent::printing::format_ticket(stream, *data);
        for (const auto& [field, limit] : agent::printing::FIELD_LIMITS) {
            const auto it = data->find(std::string(field));
            if (it != data->end()) {
                (void)agent::printing::sanitize_field(*it, field);
            }
        }
    }
    return 0;
}
