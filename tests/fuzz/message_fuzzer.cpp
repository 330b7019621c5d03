// Fuzzes what the agent does with a message from the server, through the client's own handling
// (PrinterWebSocketClient::_handle_message on a connection that records what would be sent):
// parsing, the nesting limit, the type dispatch, the print job's id and data, the results and
// pongs it sends back. The print job validates the ticket data and renders both receipt
// layouts. Inputs run up to MAX_MESSAGE_SIZE bytes, the largest message a connection delivers.
// Any crash, sanitizer report or broken invariant is a finding.
#include "../channel/recording_connection.h"
#include "channel/protocol.h"
#include "channel/websocket_client.h"
#include "escpos/classic_layout.h"
#include "escpos/default_layout.h"
#include "escpos/driver.h"
#include "escpos/ticket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using agent::channel::Message;

const agent::escpos::PrinterProfile& profile() {
    static const auto p =
        agent::escpos::CapabilityDatabase::parse(agent::escpos::CapabilityDatabase::builtin_text())
            .profile("TM-T20II");
    return p;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool ascii_line(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') {
            return false;
        }
    }
    return true;
}

// The print job: the ticket rules and both layouts, as the pipeline runs them.
agent::base::Outcome print_job(const std::string&, const Message& data) {
    const agent::base::Outcome valid = agent::escpos::validate_print_data(data);
    if (!valid.ok) {
        return valid;
    }
    const std::string classic = agent::escpos::build_classic_ticket(data);
    check(classic.size() >= 2 && classic.substr(0, 2) == "\x1b@");
    agent::escpos::EscposStream stream(profile());
    agent::escpos::format_ticket(stream, data);
    for (const auto& [field, limit] : agent::escpos::FIELD_LIMITS) {
        const auto it = data.find(std::string(field));
        if (it != data.end()) {
            (void)agent::escpos::sanitize_field(*it, field);
        }
    }
    return agent::base::Outcome::failure("Impressão não concluída");
}

}  // namespace

// Lets libFuzzer grow inputs to the largest message size unless told otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) {
            return 0;
        }
    }
    static std::string max_len = "-max_len=" + std::to_string(agent::channel::MAX_MESSAGE_SIZE);
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(max_len.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size > agent::channel::MAX_MESSAGE_SIZE) {
        return 0;  // the connection ends with 1009 before the client sees it
    }
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    boost::asio::io_context io;
    auto client = std::make_shared<agent::channel::PrinterWebSocketClient>(
        io.get_executor(), "ws://127.0.0.1/ws/printer", "segredo", "Recibo");
    client->set_print_function(print_job);
    auto ws = std::make_shared<agent::test::RecordingConnection>();
    boost::asio::co_spawn(io, client->_handle_message(ws, text), boost::asio::detached);
    io.run();

    // At most one answer: a pong or a result, one ASCII line that reads back to an object.
    check(ws->sent.size() <= 1);
    for (const std::string& sent : ws->sent) {
        check(ascii_line(sent));
        const Message back = Message::parse(sent);
        check(back.is_object());
        check(back["type"] == "pong" || back["type"] == "print_result");
    }
    return 0;
}
