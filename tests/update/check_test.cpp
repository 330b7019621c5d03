// The updater's state on disk, and one pass of the updater end to end: a manifest signed with
// the test's vendor key, served with its signature and its package by a real HTTPS server with a
// test authority.
#include "update/check.h"

#include "https_server.h"
#include "signer.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace agent::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::scaled;

Version v(const char* text) {
    return *Version::parse(text);
}

TEST(UpdateState, AMissingFileIsFreshAndASavedStateReadsBackTheSame) {
    const test::TempDir dir;
    const fs::path file = dir / "state.json";
    const LoadedState fresh = load_state(file);
    ASSERT_TRUE(fresh.state) << fresh.error;
    EXPECT_EQ(*fresh.state, State{});

    State state;
    state.highest_seen = v("1.0.2");
    state.bad = {"1.0.2", "1.1"};
    state.last_check = std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 13h + 5min + 7s;
    state.last_offered = v("1.0.2");
    state.last_refusal = "manifesto vencido";
    state.last_installed = v("1.0.1");
    save_state(file, state);
    const LoadedState loaded = load_state(file);
    ASSERT_TRUE(loaded.state) << loaded.error;
    EXPECT_EQ(*loaded.state, state);
    EXPECT_EQ(nlohmann::json::parse(test::read_file(file))["last_check"], "2026-12-18T13:05:07Z");
}

class UpdateCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { authority = new TestAuthority(); }
    static void TearDownTestSuite() {
        delete authority;
        authority = nullptr;
    }

    CheckRequest request() const {
        CheckRequest r;
        r.update_url = server.url("/stable/manifest.json");
        r.state_file = dir / "state.json";
        r.download_folder = dir / "updates";
        r.context.product = "quorvel-printer-agent";
        r.context.channel = "stable";
        r.context.installed = v("1.0.0");
        r.context.package_kind = "windows-msi";
        r.context.machine_id = "pc-da-recepcao";
        r.context.now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 9h;
        r.context.keys = parse_public_keys(vendor.public_key());
        r.feed.trust_roots = [](ssl_ctx_st* ctx) { authority->trust(ctx); };
        r.feed.deadline = scaled(15s);
        r.feed.stall = scaled(10s);
        r.package = r.feed;
        return r;
    }

    // Serves a signed manifest of `version` and its package.
    void publish(const std::string& version, const std::string& package) {
        const std::string path = "/pacotes/" + version + ".msi";
        const nlohmann::json manifest = {{"product", "quorvel-printer-agent"},
                                         {"channel", "stable"},
                                         {"version", version},
                                         {"min_version", "1.0.0"},
                                         {"expires", "2027-01-31T00:00:00Z"},
                                         {"rollout", 100},
                                         {"packages",
                                          {{"windows-msi",
                                            {{"url", server.url(path)},
                                             {"size", package.size()},
                                             {"sha256", sha256_hex(package)}}}}}};
        const std::string text = manifest.dump();
        server.answer("/stable/manifest.json", {.body = text});
        server.answer("/stable/manifest.json.minisig", {.body = vendor.sign(text)});
        server.answer(path, {.body = package});
    }

    static inline TestAuthority* authority = nullptr;
    const Signer vendor{'k'};
    HttpsServer server{authority->good_cert, authority->good_key};
    const test::TempDir dir;
};

TEST_F(UpdateCheck, TakesASignedNewerPackageThenRefusesAnOlderManifestServedAgain) {
    publish("1.0.2", "o pacote 1.0.2");
    test::LogCapture logs;
    const CheckResult taken = check(request());
    ASSERT_EQ(taken.kind, Verdict::Kind::take) << taken.reason;
    EXPECT_EQ(taken.version, v("1.0.2"));
    EXPECT_EQ(taken.package_kind, "windows-msi");
    EXPECT_EQ(taken.package, dir / "updates" / "quorvel-printer-agent-1.0.2.msi");
    EXPECT_EQ(test::read_file(taken.package), "o pacote 1.0.2");
    LoadedState after = load_state(dir / "state.json");
    ASSERT_TRUE(after.state) << after.error;
    EXPECT_EQ(after.state->highest_seen, v("1.0.2"));
    EXPECT_EQ(after.state->last_offered, v("1.0.2"));
    EXPECT_EQ(after.state->last_check,
              std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 9h);
    EXPECT_EQ(after.state->last_refusal, "");
    EXPECT_EQ(logs.count("INFO updater: Atualização para a versão 1.0.2 baixada"), 1u)
        << logs.joined();

    // The feed's older manifest, validly signed, served again.
    publish("1.0.1", "o pacote 1.0.1");
    const CheckResult replayed = check(request());
    EXPECT_EQ(replayed.kind, Verdict::Kind::refused);
    EXPECT_NE(replayed.reason.find("manifesto mais antigo que o já visto (1.0.2)"),
              std::string::npos)
        << replayed.reason;
    after = load_state(dir / "state.json");
    ASSERT_TRUE(after.state) << after.error;
    EXPECT_EQ(after.state->highest_seen, v("1.0.2"));
    EXPECT_EQ(after.state->last_refusal, replayed.reason);
    EXPECT_FALSE(fs::exists(dir / "updates" / "quorvel-printer-agent-1.0.1.msi"));
    EXPECT_EQ(server.requests().back().target, "/stable/manifest.json.minisig");
    EXPECT_EQ(logs.count("WARNING updater: Atualização recusada: " + replayed.reason), 1u)
        << logs.joined();
}

// A state file that cannot be understood never becomes a fresh start, which would forget the
// highest version seen and let an old manifest in: the pass refuses before it fetches anything,
// and the file stays as it is for someone to look at.
TEST_F(UpdateCheck, AStateThatCannotBeReadRefusesBeforeFetchingAndIsKept) {
    publish("1.0.1", "o pacote 1.0.1");
    const char* const broken[] = {
        "",
        "{\"highest_seen\": \"1.0.2\"",
        "[]",
        R"({"highest_seen": 3, "bad": []})",
        R"({"highest_seen": "1.x", "bad": []})",
        R"({"bad": []})",
        R"({"highest_seen": "1.0.2", "bad": "1.0.2"})",
        R"({"highest_seen": "1.0.2", "bad": [], "last_check": "ontem"})",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        test::write_file(dir / "state.json", text);
        const LoadedState loaded = load_state(dir / "state.json");
        EXPECT_FALSE(loaded.state);
        EXPECT_EQ(loaded.error.rfind("o estado das atualizações está corrompido: ", 0), 0u)
            << loaded.error;
        const CheckResult result = check(request());
        EXPECT_EQ(result.kind, Verdict::Kind::refused);
        EXPECT_EQ(result.reason, loaded.error);
        EXPECT_EQ(test::read_file(dir / "state.json"), text);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "updates"));
}

}  // namespace
}  // namespace agent::update
