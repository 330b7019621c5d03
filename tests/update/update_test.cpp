// The update feed's checks: a minisign signature made here with OpenSSL (as scripts/sign-release
// makes it), then a table of manifests, each refused or taken for one reason.
#include "signer.h"
#include "support/temp_dir.h"
#include "update/manifest.h"
#include "update/signature.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace agent::update {
namespace {

using namespace std::chrono_literals;

// The manifest's size and sha256 are both computed from these 14 bytes, so changing the text keeps
// manifest and package in step; the near-miss in the feed test must then keep the same length.
const std::string PACKAGE_BYTES = "o pacote 1.0.1";

// The baseline that context() accepts unchanged: 1.0.1 is above the installed 1.0.0, min_version
// equals the installed version, the expiry lies ahead of the fixed clock and the rollout is 100. A
// table row then spoils one thing, so a refusal can be traced to it.
nlohmann::json manifest_json() {
    return {{"product", "quorvel-printer-agent"},
            {"channel", "stable"},
            {"version", "1.0.1"},
            {"min_version", "1.0.0"},
            {"expires", "2027-01-31T00:00:00Z"},
            {"rollout", 100},
            {"packages",
             {{"windows-msi",
               {{"url", "https://updates.example/1.0.1.msi"},
                {"size", PACKAGE_BYTES.size()},
                {"sha256", sha256_hex(PACKAGE_BYTES)}}}}}};
}

// Both signers' public keys go into the accepted list, while the test's third signer stays out of
// it and so counts as unknown.
Context context(const Signer& in_use, const Signer& spare) {
    Context c;
    c.product = "quorvel-printer-agent";
    c.channel = "stable";
    c.installed = *Version::parse("1.0.0");
    c.package_kind = "windows-msi";
    c.machine_id = "pc-da-recepcao";
    // A fixed clock keeps the result independent of the day the test runs. The baseline expiry is
    // 44 days later; the "expired" row sets the expiry to exactly this instant, which pins that
    // the deadline itself already counts as past.
    c.now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 18);
    c.keys = parse_public_keys(in_use.public_key() + "," + spare.public_key());
    return c;
}

TEST(UpdateVersion, ComparesNumbersNotText) {
    const auto v = [](const char* text) { return *Version::parse(text); };
    // As text, "1.0.10" would sort before "1.0.9", because '1' is below '9'.
    EXPECT_LT(v("1.0.9"), v("1.0.10"));
    // A missing part counts as zero.
    EXPECT_EQ(v("1.2"), v("1.2.0"));
    EXPECT_GT(v("2"), v("1.99.99"));
    EXPECT_TRUE(v("1.2.7").has_prefix(v("1.2")));
    // "1.20.0" begins with the characters "1.2", but its second number is 20 and not 2, so a pin
    // to 1.2 must not cover it.
    EXPECT_FALSE(v("1.20.0").has_prefix(v("1.2")));
    // Empty text, empty parts, a fifth number, a letter, a sign and a trailing space must each
    // give no version.
    for (const char* bad : {"", "1.", ".1", "1..2", "1.2.3.4.5", "v1", "1.-2", "1.2 "}) {
        EXPECT_FALSE(Version::parse(bad)) << bad;
    }
}

TEST(UpdateKeys, ABadKeyEmptiesTheList) {
    const Signer a('a');
    const Signer b('b');
    // The blank after the comma must not spoil the second key.
    EXPECT_EQ(parse_public_keys(a.public_key() + ", " + b.public_key()).size(), 2u);
    // A key is also read with its comment line in front, as a public key file holds it, and not
    // just as the bare Base64 line.
    EXPECT_TRUE(parse_public_key("untrusted comment: minisign public key\n" + a.public_key()));
    // One unreadable entry discards the good key beside it too, so a mistyped list yields no keys
    // instead of a shorter list.
    EXPECT_TRUE(parse_public_keys(a.public_key() + ",RWQnaoechave").empty());
    EXPECT_TRUE(parse_public_keys("").empty());
}

struct FeedCase {
    // Also becomes the test's name through the generator at the end of the table, so it must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    // Changes the manifest, the signature or the context before the check.
    std::function<void(nlohmann::json&, std::string& signature, Context&, const Signer& other)>
        change;
    Verdict::Kind kind;
    const char* reason;  // a part of the verdict's reason
    // Whether the signature is made after `change` touched the manifest (false: the manifest
    // changed after it was signed).
    bool sign_after = true;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const FeedCase& row, std::ostream* os) {
    *os << row.name;
}

class Feed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(Feed, TakesOnlyAValidNewerPackageForThisPc) {
    const FeedCase& row = GetParam();
    const Signer in_use('k');
    const Signer spare('s');
    const Signer other('x');
    nlohmann::json manifest = manifest_json();
    Context c = context(in_use, spare);
    std::string signature;
    std::string text;
    if (row.sign_after) {
        // The signature is still empty here, and the row may leave a word in it that picks the
        // signer: "spare", "other" or "none"; empty means the key in use. Signing follows, so the
        // signature covers the changed manifest.
        row.change(manifest, signature, c, other);
        text = manifest.dump();
        if (signature.empty()) {
            signature = in_use.sign(text);
        } else if (signature == "spare") {
            signature = spare.sign(text);
        } else if (signature == "other") {
            signature = other.sign(text);
        } else if (signature == "none") {
            // "none" needs a word of its own because an empty string already selects the default
            // signer.
            signature.clear();
        }
    } else {
        // Here the row receives a finished signature that it can edit or replace.
        signature = in_use.sign(manifest.dump());
        row.change(manifest, signature, c, other);
        // Object keys are dumped in sorted order, so a row that leaves the manifest alone gets
        // back the very bytes that were signed, and only its change to the signature can cause the
        // refusal.
        text = manifest.dump();
    }
    const Verdict verdict = judge(text, signature, c);
    EXPECT_EQ(verdict.kind, row.kind) << verdict.reason;
    // The kind alone would let a row pass for the wrong cause, such as a bad signature in place of
    // an expired manifest.
    EXPECT_NE(verdict.reason.find(row.reason), std::string::npos) << verdict.reason;
    if (verdict.kind == Verdict::Kind::take) {
        EXPECT_TRUE(package_matches(PACKAGE_BYTES, verdict.package));
        EXPECT_FALSE(package_matches(PACKAGE_BYTES + "x", verdict.package));
        // Same length as the real package, so only the hash can tell them apart; the line above
        // changes the size as well.
        EXPECT_FALSE(package_matches("o pacote 1.0.2", verdict.package));
    }
}

const auto no_change = [](nlohmann::json&, std::string&, Context&, const Signer&) {};

// In the rollout row the percentage equals this machine's own bucket and the machine is still left
// out, so it is let in only when its bucket is below the percentage.
INSTANTIATE_TEST_SUITE_P(
    Table, Feed,
    ::testing::Values(
        FeedCase{"taken", no_change, Verdict::Kind::take, "versão 1.0.1"},
        FeedCase{"signed_with_the_spare_key",
                 [](auto&, std::string& s, auto&, auto&) { s = "spare"; }, Verdict::Kind::take,
                 "versão 1.0.1"},
        FeedCase{"missing_signature", [](auto&, std::string& s, auto&, auto&) { s = "none"; },
                 Verdict::Kind::refused, "sem assinatura"},
        FeedCase{"unknown_key", [](auto&, std::string& s, auto&, auto&) { s = "other"; },
                 Verdict::Kind::refused, "chave desconhecida"},
        FeedCase{"changed_after_signing",
                 [](nlohmann::json& m, auto&, auto&, auto&) { m["rollout"] = 99; },
                 Verdict::Kind::refused, "assinatura inválida", false},
        FeedCase{"trusted_comment_changed",
                 [](auto&, std::string& s, auto&, auto&) {
                     // The 11 characters are the length of "timestamp:1", the default of
                     // Signer::sign. Base64 has no colon, so the match is the trusted comment. The
                     // signature over the manifest stays intact; only the second one, made over
                     // the first signature plus this comment, stops matching.
                     s.replace(s.find("timestamp:1"), 11, "timestamp:2");
                 },
                 Verdict::Kind::refused, "assinatura inválida", false},
        FeedCase{"garbled_signature",
                 [](auto&, std::string& s, auto&, auto&) { s = "untrusted comment: x\n!!\n"; },
                 Verdict::Kind::refused, "ilegível", false},
        FeedCase{
            "expired",
            [](nlohmann::json& m, auto&, auto&, auto&) { m["expires"] = "2026-12-18T00:00:00Z"; },
            Verdict::Kind::refused, "vencido"},
        FeedCase{"another_product",
                 [](nlohmann::json& m, auto&, auto&, auto&) { m["product"] = "outro"; },
                 Verdict::Kind::refused, "outro produto"},
        FeedCase{"another_channel",
                 [](nlohmann::json& m, auto&, auto&, auto&) { m["channel"] = "beta"; },
                 Verdict::Kind::refused, "outro canal"},
        FeedCase{"same_version",
                 [](nlohmann::json& m, auto&, auto&, auto&) { m["version"] = "1.0.0"; },
                 Verdict::Kind::nothing_new, "nenhuma versão nova"},
        FeedCase{"replayed_older_manifest",
                 [](auto&, auto&, Context& c, auto&) { c.highest_seen = *Version::parse("1.0.2"); },
                 Verdict::Kind::refused, "mais antigo"},
        FeedCase{"installed_below_the_lowest_it_replaces",
                 [](nlohmann::json& m, auto&, auto&, auto&) { m["min_version"] = "1.0.1"; },
                 Verdict::Kind::refused, "não substitui"},
        FeedCase{"pinned_elsewhere",
                 [](auto&, auto&, Context& c, auto&) { c.pin = *Version::parse("1.1"); },
                 Verdict::Kind::nothing_new, "fixada em 1.1"},
        FeedCase{"rolled_back_here_before",
                 [](auto&, auto&, Context& c, auto&) { c.bad = {"1.0.1"}; },
                 Verdict::Kind::nothing_new, "falhou neste computador"},
        FeedCase{"outside_the_rollout",
                 [](nlohmann::json& m, auto&, Context& c,
                    auto&) { m["rollout"] = rollout_bucket(c.machine_id); },
                 Verdict::Kind::nothing_new, "liberação gradual"},
        FeedCase{"no_package_of_this_kind",
                 [](auto&, auto&, Context& c, auto&) { c.package_kind = "windows-setup"; },
                 Verdict::Kind::refused, "sem pacote windows-setup"},
        FeedCase{"bad_hash_text",
                 [](nlohmann::json& m, auto&, auto&,
                    auto&) { m["packages"]["windows-msi"]["sha256"] = "abc"; },
                 Verdict::Kind::refused, "incompleto"}),
    [](const ::testing::TestParamInfo<FeedCase>& row) { return std::string(row.param.name); });

// The vendor's script (scripts/sign-release, OpenSSL's command line) signs what the agent checks;
// a byte changed after signing is refused.
TEST(UpdateSignRelease, TheScriptsSignatureHoldsForTheAgent) {
    const test::TempDir dir;
    const std::string script = std::string(TEST_DATA_DIR) + "/../scripts/sign-release";
    { std::ofstream(dir / "manifest.json") << manifest_json().dump(); }
    // The steps are chained with &&, so a failed key generation or signing gives a non-zero
    // status. The manifest's stream was a temporary and is already closed, so the script reads the
    // complete file.
    const std::string run = "cd '" + dir.path().string() + "' && bash '" + script +
                            "' keygen release >/dev/null && bash '" + script +
                            "' sign release manifest.json >/dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    // Binary mode returns the bytes as they were signed, without newline translation; a file that
    // is not there reads as empty.
    const auto read = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto key = parse_public_key(read("release.pub"));
    // Must stop the test here, since the key is dereferenced below.
    ASSERT_TRUE(key);
    const std::string manifest = read("manifest.json");
    const std::string signature = read("manifest.json.minisig");
    EXPECT_EQ(verify_signature(manifest, signature, {*key}), SignatureCheck::valid) << signature;
    // One added space, with the same signature and key, must be enough to fail.
    EXPECT_EQ(verify_signature(manifest + " ", signature, {*key}), SignatureCheck::bad);
    EXPECT_EQ(std::filesystem::status(dir / "release.key").permissions() &
                  std::filesystem::perms::group_all,
              std::filesystem::perms::none);
}

TEST(UpdateRollout, TheDrawIsStableAndSpread) {
    EXPECT_EQ(rollout_bucket("pc-1"), rollout_bucket("pc-1"));
    int under_half = 0;
    for (int i = 0; i < 400; ++i) {
        const int bucket = rollout_bucket("pc-" + std::to_string(i));
        // Buckets run from 0 to 99, so a rollout of 100 covers every machine.
        ASSERT_GE(bucket, 0);
        ASSERT_LT(bucket, 100);
        under_half += bucket < 50 ? 1 : 0;
    }
    // An even draw puts about 200 of the 400 names below 50, with a standard deviation of 10, so
    // the limits lie six deviations out. The names are fixed, so the count does not vary between
    // runs.
    EXPECT_GT(under_half, 140);
    EXPECT_LT(under_half, 260);
}

}  // namespace
}  // namespace agent::update
