/*
 * Turns the text of a signed update manifest into a verdict for one machine: refuse it, stay on
 * the installed version, or take a package. Control runs through judge, which checks the
 * signature, has parse_manifest build a Manifest with its versions, expiry and packages all
 * parsed, and then tests that against the caller's Context from the broadest rule to the
 * narrowest. The first test that fails decides the verdict, so their order is part of the
 * behaviour. The hashing, date and version helpers keep no state between calls, and malformed
 * input comes back as an empty optional or a refusal with its reason.
 */
#include "manifest.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <charconv>
#include <cstdio>

namespace agent::update {

namespace {

constexpr std::size_t MAX_VERSION_PARTS = 4;

// Only lowercase passes, because package_matches compares this text with the lowercase output of
// sha256_hex character by character.
bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Verdict refused(std::string reason, Version version = {}) {
    Verdict verdict;
    verdict.kind = Verdict::Kind::refused;
    verdict.reason = std::move(reason);
    verdict.version = std::move(version);
    return verdict;
}

// Marks a refusal made after the manifest has passed the signature, product, channel, expiry and
// highest_seen tests; the earlier refusals in judge go out without the mark.
Verdict current(Verdict verdict) {
    verdict.current = true;
    return verdict;
}

}  // namespace

// Reads one number per turn and then needs either the end of the text or a dot. A trailing dot
// fails on the next turn, since "1.2." leaves an empty text where a number must follow.
std::optional<Version> Version::parse(std::string_view text) {
    Version version;
    while (true) {
        std::uint32_t part = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), part);
        // from_chars into an unsigned type takes no sign or leading space and reports a part above
        // 32 bits as an error. The count is tested before the push, so "1.2.3.4.5" is refused at
        // its fifth number, not cut to four.
        if (ec != std::errc() || end == text.data() || version.parts.size() == MAX_VERSION_PARTS) {
            return std::nullopt;
        }
        version.parts.push_back(part);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (text.empty()) {
            return version;
        }
        if (text.front() != '.') {
            return std::nullopt;
        }
        text.remove_prefix(1);
    }
}

// Gives the normalised form: "01.2" parsed and written again is "1.2". A version without parts
// reads "0".
std::string Version::text() const {
    std::string out;
    for (const auto part : parts) {
        out += (out.empty() ? "" : ".") + std::to_string(part);
    }
    return out.empty() ? "0" : out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    for (std::size_t i = 0; i < std::max(parts.size(), other.parts.size()); ++i) {
        const std::uint32_t a = i < parts.size() ? parts[i] : 0;
        const std::uint32_t b = i < other.parts.size() ? other.parts[i] : 0;
        if (a != b) {
            return a <=> b;
        }
    }
    return std::strong_ordering::equal;
}

bool Version::has_prefix(const Version& prefix) const {
    for (std::size_t i = 0; i < prefix.parts.size(); ++i) {
        if ((i < parts.size() ? parts[i] : 0) != prefix.parts[i]) {
            return false;
        }
    }
    return true;
}

// Answers a manifest only when every field it reads is well formed; otherwise `error` holds the
// reason. It checks form alone, and whether the manifest suits this machine is left to judge.
std::optional<Manifest> parse_manifest(std::string_view json, std::string& error) {
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "manifesto não é um objeto JSON";
        return std::nullopt;
    }
    // All five lookups run before their results are tested, and each failure overwrites `error`,
    // so with several fields missing the reason names the last one looked up.
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) {
            error = std::string("manifesto sem o campo \"") + key + "\"";
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    Manifest manifest;
    const auto product = text("product");
    const auto channel = text("channel");
    const auto version = text("version");
    const auto min_version = text("min_version");
    const auto expires = text("expires");
    if (!product || !channel || !version || !min_version || !expires) {
        return std::nullopt;
    }
    manifest.product = *product;
    manifest.channel = *channel;
    const auto v = Version::parse(*version);
    const auto m = Version::parse(*min_version);
    const auto e = parse_utc(*expires);
    if (!v || !m || !e) {
        error = "manifesto com versão ou validade ilegível";
        return std::nullopt;
    }
    manifest.version = *v;
    manifest.min_version = *m;
    manifest.expires = *e;
    const auto rollout = doc.find("rollout");
    // Must be a JSON integer: 50 passes, 50.0 does not. Both ends are valid, 0 offering the
    // version to no machine and 100 to all.
    if (rollout == doc.end() || !rollout->is_number_integer() || *rollout < 0 || *rollout > 100) {
        error = "manifesto com \"rollout\" fora de 0 a 100";
        return std::nullopt;
    }
    manifest.rollout = rollout->get<int>();
    const auto packages = doc.find("packages");
    if (packages == doc.end() || !packages->is_object()) {
        error = "manifesto sem o campo \"packages\"";
        return std::nullopt;
    }
    // One incomplete entry refuses the whole manifest, even when it is of a kind this machine
    // would not use.
    for (const auto& [kind, entry] : packages->items()) {
        const auto url = entry.find("url");
        const auto size = entry.find("size");
        const auto sha = entry.find("sha256");
        // find answers end() on a value that is not an object, so the lookups may precede the type
        // test. The order of the conditions matters: each iterator is compared with end() before
        // it is read.
        if (!entry.is_object() || url == entry.end() || !url->is_string() || size == entry.end() ||
            !size->is_number_unsigned() || sha == entry.end() || !sha->is_string() ||
            !is_sha256_hex(sha->get<std::string>())) {
            error = "manifesto com o pacote \"" + kind + "\" incompleto";
            return std::nullopt;
        }
        manifest.packages.emplace(kind, Package{url->get<std::string>(), size->get<std::uint64_t>(),
                                                sha->get<std::string>()});
    }
    return manifest;
}

Verdict judge(std::string_view manifest_text, std::string_view signature, const Context& context) {
    // Not a byte of the manifest is read before its signature holds.
    if (const SignatureCheck check = verify_signature(manifest_text, signature, context.keys);
        check != SignatureCheck::valid) {
        return refused(describe(check));
    }
    std::string error;
    const auto manifest = parse_manifest(manifest_text, error);
    if (!manifest) {
        return refused(error);
    }
    const Version& offered = manifest->version;
    if (manifest->product != context.product) {
        return refused("manifesto de outro produto (" + manifest->product + ")", offered);
    }
    if (manifest->channel != context.channel) {
        return refused("manifesto de outro canal (" + manifest->channel + ")", offered);
    }
    // The expiry instant itself already counts as expired.
    if (context.now >= manifest->expires) {
        return refused("manifesto vencido", offered);
    }
    // A version equal to the highest seen passes, so the same manifest can be judged again on
    // later checks.
    if (offered < context.highest_seen) {
        // An old signed manifest served again.
        return refused("manifesto mais antigo que o já visto (" + context.highest_seen.text() + ")",
                       offered);
    }
    // From here on the manifest counts as current, whatever the outcome for this machine.
    Verdict verdict;
    verdict.version = offered;
    verdict.current = true;
    // Comes before the minimum version, pin and rollout tests, so a machine that already has the
    // offered version or a newer one gets this answer whatever those would say.
    if (offered <= context.installed) {
        verdict.kind = Verdict::Kind::nothing_new;
        verdict.reason = "nenhuma versão nova";
        return verdict;
    }
    // With 1.0 installed, a minimum of 1.2 and 2.0 offered, the machine cannot go straight to 2.0.
    // This is a refusal, not "nothing new", yet it stays marked current.
    if (context.installed < manifest->min_version) {
        return current(refused("a versão " + offered.text() + " não substitui a " +
                                   context.installed.text() + " (mínima " +
                                   manifest->min_version.text() + ")",
                               offered));
    }
    if (context.pin && !offered.has_prefix(*context.pin)) {
        verdict.kind = Verdict::Kind::nothing_new;
        verdict.reason = "versão fixada em " + context.pin->text();
        return verdict;
    }
    // The lookup is by text, so entries in `bad` must be written the way Version::text writes
    // them.
    if (context.bad.count(offered.text()) != 0) {
        verdict.kind = Verdict::Kind::nothing_new;
        verdict.reason = "a versão " + offered.text() + " falhou neste computador";
        return verdict;
    }
    // Buckets run from 0 to 99, so a rollout of 10 admits buckets 0 to 9. A machine's bucket is
    // fixed, so raising the percentage only adds machines.
    if (rollout_bucket(context.machine_id) >= manifest->rollout) {
        verdict.kind = Verdict::Kind::nothing_new;
        verdict.reason = "fora da liberação gradual (" + std::to_string(manifest->rollout) + "%)";
        return verdict;
    }
    // Tested last, so a missing package is reported only to a machine that would otherwise have
    // taken the version.
    const auto package = manifest->packages.find(context.package_kind);
    if (package == manifest->packages.end()) {
        return current(refused("manifesto sem pacote " + context.package_kind, offered));
    }
    verdict.kind = Verdict::Kind::take;
    verdict.reason = "versão " + offered.text();
    verdict.package = package->second;
    return verdict;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, so the byte 0x3f becomes "3f".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xf];
    }
    return out;
}

// Derives the bucket from the machine id alone, so it is the same on every check and for every
// version. Changing the hashed prefix would move machines to other buckets and break a rollout in
// progress.
int rollout_bucket(std::string_view machine_id) {
    const std::string hex = sha256_hex("quorvel-rollout:" + std::string(machine_id));
    std::uint32_t value = 0;
    // Eight hex digits are exactly 32 bits, so the value cannot overflow. Digits "000000fa" give
    // 250 and therefore bucket 50.
    std::from_chars(hex.data(), hex.data() + 8, value, 16);
    return static_cast<int>(value % 100);
}

std::optional<std::chrono::sys_seconds> parse_utc(std::string_view text_view) {
    const std::string text(text_view);
    int y = 0;
    unsigned mo = 0;
    unsigned d = 0;
    int h = 0;
    int mi = 0;
    int s = 0;
    char z = 0;
    int used = 0;
    // %n is not counted among the seven conversions; it stores how many characters were consumed,
    // and comparing that with the length refuses trailing text. %2d accepts a minus sign, hence
    // the tests below zero. A second of 60 is let through for leap seconds.
    if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d%c%n", &y, &mo, &d, &h, &mi, &s, &z,
                    &used) != 7 ||
        z != 'Z' || static_cast<std::size_t>(used) != text.size() || h > 23 || mi > 59 || s > 60 ||
        h < 0 || mi < 0 || s < 0) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                           std::chrono::day(d)};
    // Catches dates that have the right shape but do not exist, such as 30 February.
    if (!date.ok()) {
        return std::nullopt;
    }
    // Plain addition carries a second of 60 over: 23:59:60 becomes 00:00:00 of the next day.
    return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s);
}

// For four-digit years, writes the form parse_utc reads, so a time survives the round trip.
std::string utc_text(std::chrono::sys_seconds time) {
    // floor rather than a truncating cast keeps the clock part non-negative before 1970: one
    // second before the epoch gives 1969-12-31 and 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return out;
}

// The size is compared first, so a package of the wrong length is turned down without being
// hashed.
bool package_matches(std::string_view bytes, const Package& package) {
    return bytes.size() == package.size && sha256_hex(bytes) == package.sha256;
}

}  // namespace agent::update
