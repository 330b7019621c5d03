// The wire protocol with the server: what the agent sends, encoded exactly, and the parsing of
// what it receives.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace agent::channel {

using Message = nlohmann::ordered_json;

inline constexpr std::size_t MAX_MESSAGE_SIZE = 65536;
// Deepest nesting of arrays and objects accepted in a received message, the message object
// itself counting as one level. Copying, dumping and encoding a JSON value recurse once per
// level; 65536 bytes could otherwise nest ~32000 levels, enough to overflow a 1 MB thread stack.
// Real messages nest three or four levels.
inline constexpr std::size_t MAX_NESTING_DEPTH = 256;
inline constexpr std::array<std::string_view, 4> VALID_SERVER_TYPES{"auth_ok", "auth_error", "ping",
                                                                    "print"};
inline constexpr std::string_view PONG_MESSAGE = R"({"type": "pong"})";

// One line, ", " between members and ": " after keys, members in their order, and every
// character outside ASCII as a lowercase \u escape (UTF-16 surrogate pairs beyond U+FFFF).
std::string encode_message(const Message& message);

std::string auth_message(std::string_view token);
std::string print_result_message(const Message& id, std::string_view status,
                                 std::string_view message);

// The received text as a JSON object, or nothing (with a warning line) when it is not valid
// JSON or not an object. Bytes that are not valid UTF-8 are not valid JSON.
std::optional<Message> _parse_message(std::string_view text);

bool is_valid_server_type(const Message& type);

// A failure's description for a log line: its message without what libraries add to what()
// (Boost's " [category:code at file:line ...]" location, the JSON library's
// "[json.exception....] " tag).
std::string failure_text(const std::exception& failure);

// How a `type` value is shown in log lines: a text as it is, anything else as JSON, "None" when
// absent.
std::string type_text(const Message& message);

}  // namespace agent::channel
