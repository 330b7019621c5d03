/*
 * Turns bytes into Base64 text and back, both through one alphabet string from which the reverse
 * table is built at compile time. Each direction works on 24-bit groups, three bytes against four
 * characters, and handles a shorter last group after its loop. A decoding error throws, so the
 * caller gets no partial result.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace agent::config {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet. "=" is one too, so the decoder has to test for it before
// the lookup.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto DECODE = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) {
        // Through unsigned char first: where char is signed, 0xFF would otherwise widen to
        // 0xFFFFFFFF and overwrite its neighbours' bits.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills 8 of 12 bits, the others zero: "M" (77) gives 19 and 16, hence "TQ==".
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    std::size_t count = 0;  // data characters seen
    std::size_t pads = 0;
    for (const char ch : text) {
        if (ch == '=') {
            ++pads;
            continue;
        }
        const std::int8_t v = DECODE[static_cast<unsigned char>(ch)];
        if (v < 0) {
            continue;  // not of the alphabet: skipped
        }
        if (pads > 0) {
            throw Base64Error("dados após o preenchimento \"=\"");
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        ++count;
        if (count % 4 == 0) {
            out += static_cast<char>((acc >> 16) & 0xFF);
            out += static_cast<char>((acc >> 8) & 0xFF);
            out += static_cast<char>(acc & 0xFF);
            acc = 0;
        }
    }
    const std::size_t rest = count % 4;
    if (rest == 1) {
        throw Base64Error("Base64 inválido: " + std::to_string(count) +
                          " caracteres de dados não formam um grupo");
    }
    // Text with neither data characters nor "=" passes and decodes to an empty string.
    if ((rest == 0 && pads != 0) || (rest == 2 && pads != 2) || (rest == 3 && pads != 1)) {
        throw Base64Error("Base64 inválido: preenchimento incorreto");
    }
    // Two characters carry 12 bits, the low 4 being filler: "TQ==" leaves 19 * 64 + 16 = 1232, and
    // 1232 >> 4 is 77. Three carry 18 and drop 2.
    if (rest == 2) {
        out += static_cast<char>((acc >> 4) & 0xFF);
    } else if (rest == 3) {
        out += static_cast<char>((acc >> 10) & 0xFF);
        out += static_cast<char>((acc >> 2) & 0xFF);
    }
    return out;
}

}  // namespace agent::config
