// The provisioned token given as a file (TOKEN_FILE), as IT keeps it on a protected share: what
// counts as the token in it, and every file that is refused, against real files in a temporary
// folder. (The Windows program runs the same through --provision under Wine.)
#include "config/provisioning.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace agent::config {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(ProvisionTokenFile, OneLineOfUtf8IsTheTokenWhateverItHolds) {
    TempDir share;
    const std::string token = "tok\"en;=çã\\x";
    // Each row wraps the same token in bytes that must not become part of it: a line end of either
    // kind, a byte order mark, or blanks and a tab. The token itself holds a quote, an equals
    // sign, a semicolon, a backslash and non-ASCII letters, so reading the file as quoted text or
    // as name=value pairs would change it and fail the comparison.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"plain", token},
             {"line end", token + "\n"},
             {"Windows line end", token + "\r\n"},
             {"byte order mark", "\xEF\xBB\xBF" + token + "\r\n"},
             {"blanks around", "  " + token + " \t\n"},
         }) {
        write_file(share.path() / "token.txt", bytes);
        Provision provision;
        provision.token_file = share.path() / "token.txt";
        EXPECT_EQ(checked_token(provision), token) << name;
    }
}

TEST(ProvisionTokenFile, AFileThatIsNotOneTokenIsRefusedNamingItNeverItsText) {
    TempDir share;
    // One byte over the limit. The content is otherwise a single line of plain letters, so only
    // its size can get it refused.
    write_file(share.path() / "big.txt", std::string(MAX_TOKEN_FILE_SIZE + 1, 'a'));
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    // A final line end is accepted, but text after it is not, and a lone carriage return inside
    // the text counts as a line break too. In the last row \xE9 opens a three-byte UTF-8 sequence
    // that the line end cuts short.
    for (const Case& c : std::vector<Case>{
             {"two lines", "segredo\nsegunda\n", "uma linha só"},
             {"a carriage return inside", "seg\rredo", "uma linha só"},
             {"blank", " \r\n", "está vazio"},
             {"empty", "", "está vazio"},
             {"not UTF-8", "segredo\xE9\n", "não está em UTF-8"},
         }) {
        write_file(share.path() / "token.txt", c.bytes);
        Provision provision;
        provision.token_file = share.path() / "token.txt";
        try {
            (void)checked_token(provision);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ProvisionError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("TOKEN_FILE=" + (share.path() / "token.txt").string()),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
            // A refused file can still hold a real token, so the message gives the path and the
            // reason without quoting the content.
            EXPECT_EQ(what.find("segredo"), std::string::npos) << what;
        }
    }
    // These are refused for what the path is, so the message is checked for the reason alone.
    for (const auto& [name, file, reason] :
         std::vector<std::tuple<std::string, std::filesystem::path, std::string>>{
             {"missing", share.path() / "none.txt", "não foi encontrado"},
             {"a folder", share.path(), "é uma pasta"},
             {"too big", share.path() / "big.txt", "grande demais"},
             {"relative", "token.txt", "caminho completo"},
         }) {
        Provision provision;
        provision.token_file = file;
        try {
            (void)checked_token(provision);
            ADD_FAILURE() << name << ": accepted";
        } catch (const ProvisionError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

TEST(ProvisionTokenFile, ComesFromTheEnvironmentAndNotBesideAToken) {
    TempDir share;
    write_file(share.path() / "token.txt", "do-arquivo\n");
    const std::string path = (share.path() / "token.txt").string();
    {
        // The inner block restores both variables before the second half sets them again.
        ScopedEnv file("QUORVEL_PROVISION_TOKEN_FILE", path.c_str());
        ScopedEnv token("QUORVEL_PROVISION_TOKEN", nullptr);
        EXPECT_EQ(checked_token(provision_from_environment()), "do-arquivo");
    }
    ScopedEnv file("QUORVEL_PROVISION_TOKEN_FILE", path.c_str());
    // With both sources set neither takes precedence: the pair is refused.
    ScopedEnv token("QUORVEL_PROVISION_TOKEN", "da-linha");
    EXPECT_THROW((void)checked_token(provision_from_environment()), ProvisionError);
}

}  // namespace
}  // namespace agent::config
