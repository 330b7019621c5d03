/*
 * Builds the JSON texts sent to the server and turns received text into JSON objects that the rest
 * of the code can look into by key. Outgoing messages are filled member by member and written by
 * one recursive encoder, which fixes spacing, order and escapes. Incoming text is measured for
 * nesting before it is parsed, and unusable text gives a warning and no value. The remaining
 * helpers shorten library errors and describe message types. No state is kept between calls.
 */
#include "protocol.h"

#include "base/logging.h"

#include <boost/system/system_error.hpp>

#include <algorithm>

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
                // The key is wrapped as a JSON string to get its quotes and escapes. With
                // `replace`, invalid UTF-8 becomes U+FFFD instead of throwing.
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

// The deepest nesting of arrays and objects in `text`, counted outside strings; stops counting
// once past `limit`. The JSON parser itself does not recurse, but everything that later copies,
// dumps or encodes the value does.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // The result never exceeds limit + 1, which is enough for the caller's comparison.
            if (deepest > limit) {
                break;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Guarded because a stray closing bracket would wrap the unsigned counter round; the
            // parser rejects such text later.
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::string encode_message(const Message& message) {
    std::string out;
    encode(message, out);
    return out;
}

std::string auth_message(std::string_view token) {
    // The members go out in the order they are added here.
    Message m = Message::object();
    m["type"] = "auth";
    m["token"] = std::string(token);
    return encode_message(m);
}

std::string print_result_message(const Message& id, std::string_view status,
                                 std::string_view message) {
    Message m = Message::object();
    m["type"] = "print_result";
    // Copied as JSON, so a numeric id 7 returns as 7 and not as "7".
    m["id"] = id;
    m["status"] = std::string(status);
    m["message"] = std::string(message);
    return encode_message(m);
}

std::optional<Message> _parse_message(std::string_view text) {
    const auto log = base::logger(base::WEBSOCKET_LOGGER);
    // Checked on the raw text, before any nested value exists: 256 levels pass, 257 are refused.
    if (nesting_depth(text, MAX_NESTING_DEPTH) > MAX_NESTING_DEPTH) {
        log->warn("Mensagem JSON inválida: aninhamento acima de {} níveis", MAX_NESTING_DEPTH);
        return std::nullopt;
    }
    Message value;
    try {
        value = Message::parse(text);
    } catch (const nlohmann::json::exception& e) {
        log->warn("Mensagem JSON inválida: {}", failure_text(e));
        return std::nullopt;
    }
    // Valid JSON such as [] or 5 is refused too, because callers look members up by key.
    if (!value.is_object()) {
        log->warn("Mensagem não é um dicionário JSON");
        return std::nullopt;
    }
    return value;
}

std::string failure_text(const std::exception& failure) {
    std::string text = failure.what();
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&failure)) {
        const std::string tag = std::string(" [") + system->code().category().name() + ":";
        // Cut only when the tag runs to the end of the text: "Connection refused [system:111 at
        // ...]" becomes "Connection refused".
        if (const auto at = text.rfind(tag); at != std::string::npos && text.back() == ']') {
            text.erase(at);
        }
    } else if (dynamic_cast<const nlohmann::json::exception*>(&failure) != nullptr &&
               text.rfind("[json.exception.", 0) == 0) {
        // "[json.exception.parse_error.101] parse error" keeps just "parse error".
        if (const auto end = text.find("] "); end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    return text;
}

bool is_valid_server_type(const Message& type) {
    // Must come first, as get_ref throws on a value that is not a string.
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
    // A type of 5 is shown as 5, and a JSON null as "null", distinct from the "None" of an absent
    // member.
    return it->is_string() ? it->get<std::string>()
                           : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent::channel
