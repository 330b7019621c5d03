// Ticket data: the check that a received record can be printed and the clean-up every printed
// field gets.
#pragma once

#include "base/outcome.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace agent::escpos {

using TicketData = nlohmann::ordered_json;

// Field -> limit in code points, in field order. Other names have the limit 200.
inline constexpr std::array<std::pair<std::string_view, std::size_t>, 6> FIELD_LIMITS{{
    {"header", 100},
    {"code", 50},
    {"services", 200},
    {"created_date", 50},
    {"footer", 100},
    {"qrcode", 500},
}};
inline constexpr std::size_t DEFAULT_FIELD_LIMIT = 200;

// In ascending order, as the missing-fields message lists them.
inline constexpr std::array<std::string_view, 5> REQUIRED_FIELDS{"code", "created_date", "footer",
                                                                 "header", "services"};

std::size_t field_limit(std::string_view field);

// The member `name` of a ticket, or an empty text where it is missing.
const nlohmann::ordered_json& ticket_field(const nlohmann::ordered_json& data,
                                           std::string_view name);

// (true, "") when `data` can be printed; else the first failure's message.
base::Outcome validate_print_data(const nlohmann::ordered_json& data);

// True when `qrcode` exists and is not null, false, zero, "", [] or {}.
bool qrcode_present(const nlohmann::ordered_json& data);

// The text a value prints as: a text as it is; an integer in decimal; a number with a fraction
// or an exponent in its shortest round-trip form ("0.1", "1e+100"); true and false as "true" and
// "false"; null as "null"; arrays and objects as their compact JSON text.
std::string text_of(const nlohmann::ordered_json& value);

// The text to print for a field: control characters (U+0000-U+0008, U+000B, U+000C,
// U+000E-U+001F) removed, then cut to the field's limit in code points.
std::string sanitize_field(const nlohmann::ordered_json& value, std::string_view field);

}  // namespace agent::escpos
