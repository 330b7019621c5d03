// The settings store on Windows: its folder under APPDATA, the token through Windows data
// protection, and the log file, all under a user folder with accented letters.
#include "base/logging.h"
#include "config/base64.h"
#include "config/config.h"
#include "config/token_protection.h"
#include "support/log_capture.h"
#include "win_support.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>

namespace agent::wintest {
namespace {

using config::TokenProtectionError;

class WinSettings : public ::testing::Test {
protected:
    TempFolder home{L"Usuário João\\AppData\\Roaming"};
    WideEnv appdata{L"APPDATA", home.path().c_str()};
};

std::string protect_with(std::string_view plain, const wchar_t* description) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, description, nullptr, nullptr, nullptr, 0, &out)) {
        throw std::runtime_error("CryptProtectData");
    }
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return blob;
}

TEST_F(WinSettings, FolderFileAndTokenLiveUnderTheAccentedUserFolder) {
    const std::string token = "tökén-çã-€ secreto";
    config::AgentConfig cfg = config::DEFAULT_CONFIG();
    config::set_auth_token(cfg, token);
    config::save_config(cfg);

    const auto path = config::get_config_path();
    EXPECT_EQ(path, home.path() / L"Quorvel" / L"printer_config.json");
    const std::string file = read_bytes(path);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.find(token), std::string::npos);
    EXPECT_EQ(file.find(config::base64_encode(token)), std::string::npos);
    EXPECT_EQ(config::get_auth_token(config::load_config()), token);
}

TEST_F(WinSettings, LogFileIsWrittenUnderTheAccentedUserFolder) {
    const auto dir = config::get_config_dir();
    base::setup_logging(dir);
    base::logger("config")->info("Configuração salva em {}", "pasta de teste");
    const std::string log = read_bytes(dir / L"printer_agent.log");
    EXPECT_NE(log.find("Configuração salva em pasta de teste\r\n"), std::string::npos) << log;
}

TEST_F(WinSettings, TokenProtectionRoundTripsAnyBytes) {
    const std::string plain = std::string("a\0b", 3) + "ção-😀" + std::string(500, 'x');
    const std::string blob = config::protect_token(plain, {});
    EXPECT_EQ(blob.find("ção"), std::string::npos);
    EXPECT_EQ(config::unprotect_token(blob, {}), plain);
}

TEST_F(WinSettings, BlobMadeUnderAnotherDescriptionIsRead) {
    const std::string blob = protect_with("token-antigo", L"OutraDescricao");
    EXPECT_EQ(config::unprotect_token(blob, {}), "token-antigo");
    config::AgentConfig cfg = config::DEFAULT_CONFIG();
    cfg["auth_token_encrypted"] = config::base64_encode(blob);
    EXPECT_EQ(config::get_auth_token(cfg), "token-antigo");
}

struct Damage {
    const char* name;
    std::string (*apply)(std::string blob);
};

class WinDamagedToken : public WinSettings, public ::testing::WithParamInterface<Damage> {};

TEST_P(WinDamagedToken, IsRefusedWithTheSystemTextAndReadsAsNoToken) {
    const std::string blob = GetParam().apply(config::protect_token("segredo", {}));
    try {
        config::unprotect_token(blob, {});
        ADD_FAILURE() << "a damaged blob was accepted";
    } catch (const TokenProtectionError& e) {
        EXPECT_NE(std::string(e.what()).find("[WinError "), std::string::npos) << e.what();
    }
    test::LogCapture logs;
    config::AgentConfig cfg = config::DEFAULT_CONFIG();
    cfg["auth_token_encrypted"] = config::base64_encode(blob);
    EXPECT_EQ(config::get_auth_token(cfg), "");
    EXPECT_EQ(logs.count("Erro ao decifrar token: "), 1u) << logs.joined();
    EXPECT_EQ(logs.joined().find("segredo"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Blobs, WinDamagedToken,
    ::testing::Values(Damage{"last_byte_changed",
                             [](std::string b) {
                                 b.back() = static_cast<char>(b.back() ^ 0x01);
                                 return b;
                             }},
                      Damage{"truncated", [](std::string b) { return b.substr(0, b.size() / 2); }},
                      Damage{"not_a_blob",
                             [](std::string) { return std::string("isto não é um blob"); }}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace agent::wintest
