/*
 * Stores an access token in the settings and reads it back, checking both the stored form and the
 * key file it depends on. Writing a token creates a key file under APPDATA when there is none, and
 * later writes and reads use that same file. Reading also accepts plain Base64 of UTF-8 text. A
 * value that cannot be read gives an empty token and one logged error, while an absent or empty
 * one just gives an empty token.
 */
#include "config/base64.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace agent::config {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

class TokenTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Must stay declared after tmp: members are built in order and this one takes its path. In
    // reverse order, the variable is restored before tmp is destroyed.
    ScopedEnv appdata{"APPDATA", tmp.path().c_str()};
    std::filesystem::path key_file() const { return tmp.path() / "Quorvel" / "token.key"; }
};

TEST_F(TokenTest, RoundTripsAndNeverStoresTheClearText) {
    for (const std::string& token :
         std::vector<std::string>{"abc123", "tökén-çã-€-😀", std::string(1000, 'x')}) {
        AgentConfig config = DEFAULT_CONFIG();
        set_auth_token(config, token);
        const std::string stored = config["auth_token_encrypted"].get<std::string>();
        EXPECT_EQ(stored.find(token), std::string::npos);
        // Plain Base64 of the token would pass the check above and still be readable by anyone, so
        // it is ruled out separately.
        EXPECT_EQ(stored.find(base64_encode(token)), std::string::npos);
        EXPECT_EQ(base64_encode(base64_decode(stored)), stored) << "standard Base64";
        save_config(config);
        const std::string file = test::read_file(get_config_path());
        EXPECT_EQ(file.find(token), std::string::npos);
        EXPECT_EQ(get_auth_token(load_config()), token);
    }
}

TEST_F(TokenTest, EmptyTokenIsStoredEmpty) {
    AgentConfig config = DEFAULT_CONFIG();
    // A real token goes in first, so the empty one has to replace a stored value and not merely
    // leave the default.
    set_auth_token(config, "secret");
    set_auth_token(config, "");
    EXPECT_EQ(config["auth_token_encrypted"], "");
    EXPECT_EQ(get_auth_token(config), "");
}

TEST_F(TokenTest, KeyFileIsPrivateAndReused) {
    AgentConfig config = DEFAULT_CONFIG();
    set_auth_token(config, "one");
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and special bits, so exactly
    // owner read and write must remain.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key = test::read_file(key_file());
    set_auth_token(config, "two");
    EXPECT_EQ(test::read_file(key_file()), key);
    EXPECT_EQ(get_auth_token(config), "two");
    // Two protections of one token differ (fresh nonce each time).
    AgentConfig other = config;
    set_auth_token(other, "two");
    EXPECT_NE(other["auth_token_encrypted"], config["auth_token_encrypted"]);
}

TEST_F(TokenTest, PlainBase64FromOlderVersionsIsStillRead) {
    AgentConfig config = DEFAULT_CONFIG();
    config["auth_token_encrypted"] = base64_encode("legado-ção");
    LogCapture logs;
    EXPECT_EQ(get_auth_token(config), "legado-ção");
    EXPECT_TRUE(logs.messages().empty());
}

struct Unreadable {
    const char* name;
    AgentConfig value;
};

// Test names carry the row name; keep the row out of the listing.
void PrintTo(const Unreadable& row, std::ostream* os) {
    *os << row.name;
}

class UnreadableToken : public TokenTest, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableToken, GivesEmptyWithOneErrorLine) {
    AgentConfig config = DEFAULT_CONFIG();
    config["auth_token_encrypted"] = GetParam().value;
    LogCapture logs;
    EXPECT_EQ(get_auth_token(config), "");
    // An assertion that stops the test, because the next line indexes the first message.
    ASSERT_EQ(logs.messages().size(), 1u) << logs.joined();
    EXPECT_EQ(logs.messages()[0].rfind("ERROR config: Erro ao decifrar token: ", 0), 0u);
}

// "YQ=" is one padding sign short of "YQ==". \xc3 opens a two-byte UTF-8 sequence that \x28 cannot
// continue, so that row decodes as Base64 but not as text. The two blobs start with \xff, a byte
// that never occurs in UTF-8, so they cannot pass for plain text either.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableToken,
    ::testing::Values(Unreadable{"bad_base64", "@@@"}, Unreadable{"bad_padding", "YQ="},
                      Unreadable{"not_text", 42}, Unreadable{"null", nullptr},
                      Unreadable{"legacy_not_utf8", base64_encode("\xc3\x28")},
                      Unreadable{"truncated_blob", base64_encode("\xff\x01\x02")},
                      Unreadable{"forged_blob",
                                 base64_encode(std::string(1, '\xff') + std::string(40, 'z'))}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(TokenTest, ValueProtectedUnderAnotherKeyIsRefused) {
    AgentConfig config = DEFAULT_CONFIG();
    set_auth_token(config, "secret");
    std::filesystem::remove(key_file());
    LogCapture logs;
    EXPECT_EQ(get_auth_token(config), "");  // key gone: no new key is made to read it
    EXPECT_FALSE(std::filesystem::exists(key_file()));
    AgentConfig fresh = DEFAULT_CONFIG();
    set_auth_token(fresh, "other");  // makes a new key
    EXPECT_EQ(get_auth_token(config), "");
    // One error for the read without a key and one for the read under the new key; neither may
    // quote the token.
    EXPECT_EQ(logs.count("Erro ao decifrar token: "), 2u);
    EXPECT_EQ(logs.count("secret"), 0u);
}

// Unlike the null row above, a missing entry is not an error and logs nothing.
TEST_F(TokenTest, AbsentKeyMeansNoToken) {
    AgentConfig config = DEFAULT_CONFIG();
    config.erase("auth_token_encrypted");
    LogCapture logs;
    EXPECT_EQ(get_auth_token(config), "");
    EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace agent::config
