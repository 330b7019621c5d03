/*
 * Runs an update check as a chain of steps, each of which can end it with a refusal: load the
 * state, fetch the manifest, fetch its signature, judge them, save the state, make the folder,
 * download. Refusals after the state has loaded pass through the `record` lambda, which saves the
 * state before it hands the result back. check wraps this chain and logs its single result, and
 * package_file_name names the downloaded file.
 */
#include "check.h"

#include "base/logging.h"
#include "state.h"

#include <algorithm>
#include <system_error>

namespace agent::update {

namespace {

constexpr std::string_view UPDATE_LOGGER = "updater";

CheckResult refused(std::string reason, Version version = {}) {
    CheckResult result;
    result.kind = Verdict::Kind::refused;
    result.reason = std::move(reason);
    result.version = std::move(version);
    return result;
}

CheckResult pass(const CheckRequest& request) {
    const LoadedState loaded = load_state(request.state_file);
    if (!loaded.state) {
        // Written over, it would forget the highest version seen: left as it is.
        return refused(loaded.error);
    }
    // A working copy: `record` holds it by reference, so each save includes the changes made up to
    // then.
    State state = *loaded.state;
    state.last_check = std::chrono::floor<std::chrono::seconds>(request.context.now);
    // Every outcome is written down; one that cannot be is a refusal, since a manifest taken
    // without being remembered could later be replayed by an older one.
    const auto record = [&](CheckResult result) {
        state.last_refusal = result.kind == Verdict::Kind::refused ? result.reason : "";
        try {
            save_state(request.state_file, state);
        } catch (const std::system_error& e) {
            // Returned directly rather than through `record`, which would try the same failed
            // write again.
            return refused("não foi possível gravar o estado das atualizações em " +
                               request.state_file.string() + ": " + e.code().message(),
                           result.version);
        }
        return result;
    };

    const Fetched manifest = fetch(request.update_url, request.feed);
    if (!manifest.ok) {
        return record(refused("manifesto: " + manifest.reason));
    }
    const Fetched signature = fetch(request.update_url + ".minisig", request.feed);
    if (!signature.ok) {
        return record(refused("assinatura do manifesto: " + signature.reason));
    }
    Context context = request.context;
    context.highest_seen = state.highest_seen;
    context.bad = state.bad;
    const Verdict verdict = judge(manifest.body, signature.body, context);
    if (verdict.current) {
        // The highest version only rises, while last_offered takes the manifest's version even
        // when it is lower: with 1.4.0 seen, a current 1.3.2 would leave 1.4.0 here and set
        // last_offered to 1.3.2.
        state.highest_seen = std::max(state.highest_seen, verdict.version);
        state.last_offered = verdict.version;
    }
    CheckResult result;
    result.kind = verdict.kind;
    result.reason = verdict.reason;
    result.version = verdict.version;
    // Written before the download, which may take long or be killed.
    result = record(std::move(result));
    // Also stops a `take` whose state could not be saved, since `record` has turned it into a
    // refusal by now.
    if (result.kind != Verdict::Kind::take) {
        return result;
    }

    const std::string version_text = "versão " + result.version.text() + ": ";
    std::error_code ec;
    std::filesystem::create_directories(request.download_folder, ec);
    if (ec) {
        // Saves a second time: the first save stored an empty last_refusal for the `take`, and
        // this one puts the reason in.
        return record(refused(version_text + "não foi possível criar a pasta " +
                                  request.download_folder.string() + ": " + ec.message(),
                              result.version));
    }
    const std::filesystem::path package =
        request.download_folder /
        package_file_name(context.product, result.version, context.package_kind);
    const Downloaded downloaded = download(verdict.package, package, request.package);
    if (!downloaded.ok) {
        return record(refused(version_text + downloaded.reason, result.version));
    }
    // Set only after the download has succeeded, so a refusal carries no package path.
    result.package = package;
    result.package_kind = context.package_kind;
    return result;
}

}  // namespace

CheckResult check(const CheckRequest& request) {
    const CheckResult result = pass(request);
    const auto updater = base::logger(UPDATE_LOGGER);
    switch (result.kind) {
        case Verdict::Kind::take:
            updater->info("Atualização para a versão {} baixada: {}", result.version.text(),
                          result.package.string());
            break;
        case Verdict::Kind::nothing_new:
            updater->info("Nenhuma atualização a instalar: {}", result.reason);
            break;
        case Verdict::Kind::refused:
            updater->warn("Atualização recusada: {}", result.reason);
            break;
    }
    return result;
}

std::string package_file_name(const std::string& product, const Version& version,
                              const std::string& kind) {
    std::string name;
    for (const char c : product) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        // Separators and spaces become '_', so the product cannot add a folder to the path: "A/B
        // 2" gives "A_B_2".
        name += plain ? c : '_';
    }
    // The size test comes first because the subtraction is unsigned and would wrap for a shorter
    // kind. For "windows-msi" the last 4 of 11 characters, from position 7, are compared with
    // "-msi".
    const auto ends_with = [&](std::string_view suffix) {
        return kind.size() >= suffix.size() &&
               kind.compare(kind.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const char* extension = ends_with("-msi") ? ".msi" : ends_with("-setup") ? ".exe" : ".pkg";
    return name + "-" + version.text() + extension;
}

}  // namespace agent::update
