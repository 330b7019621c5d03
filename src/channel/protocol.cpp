#include "protocol.h"

#include "base/logging.h"

namespace agent::channel {

namespace {

void encode(const Message& value, std::string& out) {
    switch (value.type()) {
        case Message::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                out += first ? "" : ", ";
                first = false;
                out += Message(key).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
                out += ": ";
                encode(member, out);
            }
            out += '}';
            break;
        }
        case Message::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& member : value) {
                out += first ? "" : ", ";
                first = false;
                encode(member, out);
            }
            out += ']';
            break;
        }
        default:
            out += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
            break;
    }
}

}  // namespace

std::string encode_message(const Message& message) {
    std::string out;
    encode(message, out);
    return out;
}

std::string auth_message(std::string_view token) {
    Message m = Message::object();
    m["type"] = "auth";
    m["token"] = std::string(token);
    return encode_message(m);
}

std::string print_result_message(const Message& id, std::string_view status,
                                 std::string_view message) {
    Message m = Message::object();
    m["type"] = "print_result";
    m["id"] = id;
    m["status"] = std::string(status);
    m["message"] = std::string(message);
    return encode_message(m);
}

std::optional<Message> _parse_message(std::string_view text) {
    const auto log = logging::get(logging::WEBSOCKET_LOGGER);
    Message value;
    try {
        value = Message::parse(text);
    } catch (const nlohmann::json::exception& e) {
        log->warn("Mensagem JSON inválida: {}", e.what());
        return std::nullopt;
    }
    if (!value.is_object()) {
        log->warn("Mensagem não é um dicionário JSON");
        return std::nullopt;
    }
    return value;
}

bool is_valid_server_type(const Message& type) {
    if (!type.is_string()) {
        return false;
    }
    const auto& text = type.get_ref<const std::string&>();
    for (const auto valid : VALID_SERVER_TYPES) {
        if (text == valid) {
            return true;
        }
    }
    return false;
}

std::string type_text(const Message& message) {
    const auto it = message.find("type");
    if (it == message.end()) {
        return "None";
    }
    return it->is_string() ? it->get<std::string>()
                           : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent::channel
