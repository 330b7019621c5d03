// The update feed's manifest: which version the vendor offers on a channel, which versions it may
// replace, until when the offer holds, to what share of the PCs, and per package kind the
// package's address, size and SHA-256. It is read only after its signature has been checked
// (signature.h); `judge` then decides, from what this PC has and has seen, whether to take it.
#pragma once

#include "signature.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent::update {

// A dotted version of up to four numbers ("1.0.1"); missing numbers count as 0.
struct Version {
    std::vector<std::uint32_t> parts;

    static std::optional<Version> parse(std::string_view text);
    std::string text() const;
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
    // Whether this version starts with `prefix`'s numbers ("1.2" holds 1.2.0 and 1.2.7).
    bool has_prefix(const Version& prefix) const;
};

struct Package {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lowercase hex digits
};

struct Manifest {
    std::string product;
    std::string channel;
    Version version;
    Version min_version;  // the lowest installed version it may replace
    std::chrono::sys_seconds expires;
    int rollout = 100;                                     // percent of the PCs that take it
    std::map<std::string, Package, std::less<>> packages;  // by kind: "windows-msi", ...
};

// The manifest's JSON; nothing, with `error` set, when a field is missing or of the wrong kind.
std::optional<Manifest> parse_manifest(std::string_view json, std::string& error);

// What this PC knows and wants.
struct Context {
    std::string product;
    std::string channel;         // the channel IT chose ("stable" by default)
    Version installed;           // the running version
    std::string package_kind;    // how this PC was installed: "windows-msi", "windows-setup"
    std::optional<Version> pin;  // IT's pin: only versions with this prefix
    std::string machine_id;      // stable per PC: the rollout's draw
    std::chrono::system_clock::time_point now;
    Version highest_seen;         // the highest version a valid manifest ever offered here
    std::set<std::string> bad;    // versions rolled back on this PC: never again
    std::vector<PublicKey> keys;  // the program's keys
};

struct Verdict {
    enum class Kind { take, nothing_new, refused };
    Kind kind = Kind::refused;
    std::string reason;  // for the log and the diagnosis, in the agent's language
    Version version;     // the offered version, once the manifest could be read
    Package package;     // for `take`
    // The manifest is signed, of this product and channel, unexpired and not older than the
    // highest version seen: its version is the highest seen from now on, whatever the verdict.
    bool current = false;
};

// The whole check of a fetched manifest: its signature before any byte of it is parsed, then the
// product, channel, expiry, versions, pin, the bad versions, the rollout and the package kind.
Verdict judge(std::string_view manifest, std::string_view signature, const Context& context);

// The rollout's draw for `machine_id`, 0 to 99, the same on every run.
int rollout_bucket(std::string_view machine_id);

// Whether `bytes` are the package `package` names (size, then SHA-256).
bool package_matches(std::string_view bytes, const Package& package);
// SHA-256 of `bytes` in lowercase hex.
std::string sha256_hex(std::string_view bytes);

// A moment in UTC as the feed and the updater's state write it, "2027-01-31T00:00:00Z", and
// back; nothing for any other text.
std::string utc_text(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> parse_utc(std::string_view text);

}  // namespace agent::update
