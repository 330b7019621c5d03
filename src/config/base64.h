// Standard Base64 (RFC 4648, "+" and "/", "=" padding, no line breaks).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace agent::config {

class Base64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string base64_encode(std::string_view bytes);

// Characters outside the alphabet are skipped; a data length that cannot end a group, or "="
// characters that do not complete the last group, throw Base64Error.
std::string base64_decode(std::string_view text);

}  // namespace agent::config
