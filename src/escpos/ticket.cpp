/*
 * Checks whether a JSON record has what a ticket needs and turns its values into bounded,
 * printable text. Validation looks at the shape, then at missing names, then at types, and reports
 * through an Outcome. Cleaning a field converts the value to text first, then walks it by UTF-8
 * sequence up to the limit for that field name.
 */
#include "ticket.h"

namespace agent::escpos {

namespace {

bool is_control(unsigned char c) {
    // Tab, line feed and carriage return are let through, and so is 0x7F.
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F);
}

// Length in bytes of the UTF-8 sequence that starts with `lead`; stray bytes count as one.
std::size_t sequence_length(unsigned char lead) {
    // Judges by the lead byte alone; the bytes that follow are not checked.
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    return 1;
}

}  // namespace

std::size_t field_limit(std::string_view field) {
    for (const auto& [name, limit] : FIELD_LIMITS) {
        if (name == field) {
            return limit;
        }
    }
    return DEFAULT_FIELD_LIMIT;
}

const nlohmann::ordered_json& ticket_field(const nlohmann::ordered_json& data,
                                           std::string_view name) {
    // Static because a reference to it is returned. Otherwise the reference points into `data` and
    // lives only as long as that member does.
    static const nlohmann::ordered_json empty = "";
    if (!data.is_object()) {
        return empty;
    }
    const auto it = data.find(std::string(name));
    return it == data.end() ? empty : *it;
}

base::Outcome validate_print_data(const nlohmann::ordered_json& data) {
    if (!data.is_object()) {
        return base::Outcome::failure("Dados de impressão devem ser um dicionário");
    }
    // Collects every missing name before failing, so one message lists them all; the type check
    // below stops at the first wrong field.
    std::string missing;
    for (const auto field : REQUIRED_FIELDS) {
        if (!data.contains(std::string(field))) {
            missing += missing.empty() ? "" : ", ";
            missing += field;
        }
    }
    if (!missing.empty()) {
        return base::Outcome::failure("Campos obrigatórios ausentes: " + missing);
    }
    for (const auto field : REQUIRED_FIELDS) {
        if (!data.at(std::string(field)).is_string()) {
            return base::Outcome::failure("Campo '" + std::string(field) + "' deve ser string");
        }
    }
    return base::Outcome::success();
}

bool qrcode_present(const nlohmann::ordered_json& data) {
    if (!data.is_object()) {
        return false;
    }
    const auto it = data.find("qrcode");
    if (it == data.end()) {
        return false;
    }
    const auto& v = *it;
    if (v.is_null() || (v.is_boolean() && !v.get<bool>())) {
        return false;
    }
    // Covers integers as well as fractions. The text "0" is not a number and counts as present.
    if (v.is_number()) {
        return v.get<double>() != 0.0;
    }
    if (v.is_string()) {
        return !v.get_ref<const std::string&>().empty();
    }
    if (v.is_array() || v.is_object()) {
        return !v.empty();
    }
    return true;
}

std::string text_of(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Without the replace handler, dump throws on invalid UTF-8 inside an array or object.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sanitize_field(const nlohmann::ordered_json& value, std::string_view field) {
    const std::string text = text_of(value);
    const std::size_t limit = field_limit(field);
    std::string out;
    out.reserve(std::min(text.size(), limit * 4));
    std::size_t count = 0;
    // `i` counts bytes and `count` code points. Removed control characters do not use up the
    // limit.
    for (std::size_t i = 0; i < text.size() && count < limit;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Keeps a sequence cut off by the end of the text from reaching past it.
        const std::size_t len = std::min(sequence_length(lead), text.size() - i);
        if (len == 1 && is_control(lead)) {
            ++i;
            continue;
        }
        out.append(text, i, len);
        i += len;
        ++count;
    }
    return out;
}

}  // namespace agent::escpos
