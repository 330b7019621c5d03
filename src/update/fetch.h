// The update feed over the network: one HTTPS GET of a small document (the manifest, its
// signature) and the download of a package, resumed where an earlier one stopped. Only https://
// is spoken; the server's certificate must chain to the roots the caller's `trust_roots` sets
// and name the host (SNI is sent for a host name, never for an address). Both calls block the
// calling thread until done, bounded by `deadline` as a whole and by `stall` between two reads;
// the name's resolution runs on a thread of its own that is abandoned at the bound, since the
// system's resolver cannot be cancelled. Neither throws: a failure is a reason in the agent's
// language, for the log and the diagnosis.
#pragma once

#include "manifest.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace agent::update {

struct HttpsOptions {
    // Sets the roots the server's certificate must chain to (the program gives the system's,
    // channel::trust_system_roots). Without it, OpenSSL's default locations.
    std::function<void(ssl_ctx_st*)> trust_roots{};
    std::chrono::milliseconds deadline{std::chrono::seconds(60)};  // the whole call
    std::chrono::milliseconds stall{std::chrono::seconds(20)};     // no byte for this long: stop
    std::size_t max_bytes = 256 * 1024;  // `fetch` only: a larger document is refused
    int max_redirects = 3;               // each to an https:// address
    // For tests: resolves a host name instead of the system's resolver.
    std::function<boost::asio::ip::tcp::resolver::results_type(const std::string& host,
                                                               const std::string& port)>
        resolve{};
};

struct Fetched {
    bool ok = false;
    std::string body;    // when ok
    std::string reason;  // when not: "o servidor de atualizações não respondeu em 60 s"
};

// GETs `url` (https:// only) and answers its body when the answer is 200 and no larger than
// options.max_bytes.
Fetched fetch(std::string_view url, const HttpsOptions& options);

struct Downloaded {
    bool ok = false;
    std::string reason;  // when not
    // When not ok: whether bytes were kept in the partial file for the next attempt.
    bool partial_kept = false;
};

// The partial file of a download to `target`: beside it, its name and ".partial".
std::filesystem::path partial_path(const std::filesystem::path& target);

// Downloads `package` (its url, https:// only) to `target`, through partial_path(target):
// bytes already there are asked for no more (Range: bytes=K-; a 206 appends, a 200 starts
// over, a 416 or a partial file larger than the package starts over). More bytes than the
// package's size are refused and the partial file deleted; a stall or a lost connection keeps
// it for the next call. Once complete, the file must match the package's size and SHA-256
// (package_matches): a mismatch deletes it; only a match is renamed to `target`. A `target`
// that already matches is taken as it is; one that does not is deleted first. The folder must
// be one that only this program's account writes.
Downloaded download(const Package& package, const std::filesystem::path& target,
                    const HttpsOptions& options);

}  // namespace agent::update
