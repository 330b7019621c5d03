// One pass of the updater: the manifest and its signature fetched from the feed, judged against
// what this PC has and has seen, the outcome written to the updater's state, and an offered
// package downloaded and checked. It installs nothing: it answers what the caller installs, or
// why there is nothing to install. Blocks the calling thread for the network's bounds
// (HttpsOptions); never throws; logs one line with the outcome.
#pragma once

#include "fetch.h"
#include "manifest.h"

#include <filesystem>
#include <string>

namespace agent::update {

struct CheckRequest {
    std::string update_url;  // the manifest; its signature is at the same URL with ".minisig"
    std::filesystem::path state_file;
    std::filesystem::path download_folder;  // the package goes there (made when missing)
    // What this PC has and wants; its highest version seen and its bad versions come from the
    // state, whatever the caller put there.
    Context context;
    HttpsOptions feed;  // the manifest and the signature
    // The download, whose bound is the manifest's size instead of max_bytes: a package of tens
    // of megabytes on a slow line may take long, but never stall.
    HttpsOptions package{.deadline = std::chrono::minutes(30), .stall = std::chrono::seconds(60)};
};

struct CheckResult {
    Verdict::Kind kind = Verdict::Kind::refused;
    std::string reason;  // for the log and the diagnosis, in the agent's language
    Version version;     // the offered version, once a manifest could be read
    // For `take`: the downloaded and checked package, and the kind of install it is.
    std::filesystem::path package;
    std::string package_kind;
};

// A state that cannot be read is a refusal before anything is fetched, and stays as it is. A
// valid manifest raises the highest version seen; every pass records its time and its refusal
// ("" when none). The state is written before the download, so a killed download still
// remembers the manifest; a state that cannot be written is a refusal.
CheckResult check(const CheckRequest& request);

// The package's file name in the download folder: product, version and an extension for its
// kind ("quorvel-printer-agent-1.0.1.msi" for "windows-msi", ".exe" for "windows-setup").
std::string package_file_name(const std::string& product, const Version& version,
                              const std::string& kind);

}  // namespace agent::update
