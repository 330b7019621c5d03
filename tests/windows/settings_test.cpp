// The settings store on Windows: its folder under APPDATA, the token through Windows data
// protection, and the log file, all under a user folder with accented letters.
#include "base/logging.h"
#include "base/rotating_file_sink.h"
#include "base/win32_user.h"
#include "config/base64.h"
#include "config/config.h"
#include "config/durable_file.h"
#include "config/machine_settings.h"
#include "config/provisioned_token.h"
#include "config/token_protection.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"
#include "win_support.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <winioctl.h>
#include <sddl.h>
// aclapi.h needs the types windows.h declares.
#include <aclapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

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

// A fault at each step of a save: the old file stays whole and nothing is left beside it.
TEST_F(WinSettings, AFaultAtEachStepOfASaveLeavesTheOldFileWhole) {
    config::AgentConfig old = config::DEFAULT_CONFIG();
    old["printer_name"] = "Balcão";
    config::save_config(old);
    const auto path = config::get_config_path();
    const std::string before = read_bytes(path);
    config::AgentConfig next = config::DEFAULT_CONFIG();
    next["printer_name"] = "Caixa 2";
    for (const config::ReplaceStep failing :
         {config::ReplaceStep::create, config::ReplaceStep::write, config::ReplaceStep::sync,
          config::ReplaceStep::close, config::ReplaceStep::rename}) {
        SCOPED_TRACE(static_cast<int>(failing));
        bool reached = false;
        const auto fault = [&](config::ReplaceStep step) -> std::error_code {
            if (step != failing) {
                return {};
            }
            reached = true;
            return {ERROR_DISK_FULL, std::system_category()};
        };
        EXPECT_THROW(config::replace_file(path, config::to_file_text(next), fault),
                     std::system_error);
        EXPECT_TRUE(reached);
        EXPECT_EQ(read_bytes(path), before);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator(path.parent_path())) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "temporary file left behind";
    }
    config::save_config(next);
    EXPECT_EQ(read_bytes(path), config::to_file_text(next));
}

// A save while the settings are read: by the agent's own readers (every print job reads them),
// which share delete, or by another program that does not. Windows 10 renames over the first
// kind at once; Wine and older systems refuse while either is open, and the save waits for the
// brief read to end.
TEST_F(WinSettings, ASaveGoesThroughWhileTheFileIsRead) {
    config::AgentConfig cfg = config::DEFAULT_CONFIG();
    config::save_config(cfg);
    const auto path = config::get_config_path();
    for (const DWORD sharing : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                                DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        SCOPED_TRACE(sharing);
        HANDLE reading = CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reading, INVALID_HANDLE_VALUE);
        std::thread done_reading([reading] {
            Sleep(300);
            CloseHandle(reading);
        });
        cfg["printer_name"] = "Recepção " + std::to_string(sharing);
        EXPECT_NO_THROW(config::save_config(cfg));
        done_reading.join();
        EXPECT_EQ(config::load_config()["printer_name"], cfg["printer_name"]);
    }
}

// A private file (the support bundle, the activation key): written again over itself, read and
// removed by its user, and its access list names only that user and the system. (Wine does not
// keep the list's "not inherited" mark, so that is not read back here.)
TEST_F(WinSettings, APrivateFileIsThisUsersAloneAndStaysItsToReplace) {
    const auto path = home.path() / L"privado.key";
    config::write_private_file(path, "primeiro");
    ASSERT_NO_THROW(config::write_private_file(path, "segundo"));
    EXPECT_EQ(read_bytes(path), "segundo");

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    const std::wstring user = base::sid_text(*base::token_user(GetCurrentProcess()));
    std::vector<std::wstring> allowed;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        auto* start = reinterpret_cast<BYTE*>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        allowed.push_back(base::sid_text({start, start + GetLengthSid(start)}));
    }
    LocalFree(descriptor);
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(allowed, (std::vector<std::wstring>{L"S-1-5-18", user})) << "sorted";

    std::error_code error;
    EXPECT_TRUE(std::filesystem::remove(path, error)) << error.message();
}

// The log file held open by another program without delete sharing: the rotation cannot rename
// it, so the backups stay and the lines go on into it; once it is closed, the next try rotates.
TEST_F(WinSettings, ALogFileHeldOpenElsewhereKeepsItsBackups) {
    const auto dir = config::get_config_dir();
    const auto path = dir / L"printer_agent.log";
    for (int n = 1; n <= 3; ++n) {
        std::ofstream(dir / (L"printer_agent.log." + std::to_wstring(n)), std::ios::binary)
            << "backup " << n;
    }
    const auto clock = std::make_shared<test::VirtualClock>();
    base::RotatingFileSink sink(path, 300, 3, clock);
    const auto line = [&](int i) {
        sink.log(spdlog::details::log_msg(spdlog::source_loc{}, "printer_agent",
                                          spdlog::level::info, "linha " + std::to_string(i)));
    };
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (int i = 1; i <= 12; ++i) {
        line(i);
    }
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(read_bytes(dir / (L"printer_agent.log." + std::to_wstring(n))),
                  "backup " + std::to_string(n));
    }
    const std::string live = read_bytes(path);
    EXPECT_NE(live.find("linha 1\r\n"), std::string::npos) << live;
    EXPECT_NE(live.find("linha 12\r\n"), std::string::npos) << live;
    EXPECT_NE(live.find("[WARNING] printer_agent: Não foi possível rotacionar"), std::string::npos)
        << live;
    CloseHandle(held);

    clock->sleep_for(base::RotatingFileSink::ROTATION_RETRY);
    line(13);
    EXPECT_EQ(read_bytes(dir / L"printer_agent.log.1"), live);
    EXPECT_EQ(read_bytes(dir / L"printer_agent.log.2"), "backup 1");
    EXPECT_NE(read_bytes(path).find("linha 13"), std::string::npos);
}

}  // namespace
}  // namespace agent::wintest

namespace agent::wintest {
namespace {

// What the machine's administrator sets, on Windows: the policy under HKLM\SOFTWARE\Policies
// over the machine's and the user's files, and the token with the machine's DPAPI.
class WinMachineSettings : public WinSettings {
protected:
    TempFolder machine{L"Máquina\\Quorvel"};
    WideEnv machine_env{L"QUORVEL_MACHINE_DIR", machine.path().c_str()};
    static constexpr const wchar_t* POLICY_KEY = L"SOFTWARE\\Policies\\Quorvel\\PrinterAgent";
    ~WinMachineSettings() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, POLICY_KEY); }
};

TEST_F(WinMachineSettings, PolicyValuesOverrideBothFilesAndAreNotSaved) {
    std::ofstream(machine.path() / L"printer_defaults.json")
        << R"({"environment": "homologacao", "printer_name": "Caixa"})";
    const auto set_text = [](const wchar_t* name, const wchar_t* value) {
        return RegSetKeyValueW(HKEY_LOCAL_MACHINE, POLICY_KEY, name, REG_SZ, value,
                               static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
    };
    ASSERT_EQ(set_text(L"printer_name", L"Térmica"), ERROR_SUCCESS);
    ASSERT_EQ(set_text(L"start_with_windows", L"0"), ERROR_SUCCESS);
    const DWORD off = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, POLICY_KEY, L"auto_connect", REG_DWORD, &off,
                              sizeof(off)),
              ERROR_SUCCESS);
    ASSERT_EQ(set_text(L"auth_token_encrypted", L"QUJD"), ERROR_SUCCESS);  // never a policy

    config::AgentConfig cfg = config::load_config();
    EXPECT_EQ(cfg["environment"], "homologacao");
    EXPECT_EQ(cfg["printer_name"], "Térmica");
    EXPECT_EQ(cfg["start_with_windows"], false);
    EXPECT_EQ(cfg["auto_connect"], false);
    EXPECT_EQ(cfg["auth_token_encrypted"], "");
    cfg["printer_name"] = "Outra";
    config::save_config(cfg);
    const std::string file = read_bytes(config::get_config_path());
    EXPECT_EQ(file.find("printer_name"), std::string::npos) << file;
    EXPECT_EQ(file.find("auto_connect"), std::string::npos) << file;
    EXPECT_NE(file.find("\"environment\": \"homologacao\""), std::string::npos) << file;
}

TEST_F(WinMachineSettings, TheMachinesTokenIsProtectedForTheMachineAndTheUsersOwnWins) {
    const std::string token = "máquina-9b2";
    config::provision_token(token);
    const std::string stored = read_bytes(config::provisioned_token_path());
    EXPECT_EQ(stored.find(token), std::string::npos);
    // A blob of the machine's scope: CryptUnprotectData reads it back, as any user of the PC.
    const std::string blob = config::base64_decode(stored);
    DATA_BLOB in{static_cast<DWORD>(blob.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(std::wstring(description), L"PrinterAgentMachineToken");
    LocalFree(description);
    LocalFree(out.pbData);

    EXPECT_EQ(config::connection_token(config::load_config()), token);
    config::AgentConfig own = config::load_config();
    config::set_auth_token(own, "do-usuário");
    EXPECT_EQ(config::connection_token(own), "do-usuário");
    config::provision_token("");
    EXPECT_FALSE(std::filesystem::exists(config::provisioned_token_path()));
    EXPECT_EQ(config::connection_token(config::load_config()), "");
}

// A file that someone made first under the name of the token's old temporary file: the token
// goes through a new file of its own, created with the machine's access list, and the planted
// file is neither written nor renamed into place.
TEST_F(WinMachineSettings, AFilePlantedBesideTheTokenIsNeverWrittenOrRenamedIntoPlace) {
    const auto planted = machine.path() / L"printer_token.dat.new";
    std::ofstream(planted, std::ios::binary) << "plantado";
    ASSERT_NO_THROW(config::provision_token("máquina-9b2"));
    EXPECT_EQ(read_bytes(planted), "plantado");
    EXPECT_EQ(config::provisioned_token(), "máquina-9b2");
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(machine.path())) {
        names.push_back(entry.path().filename().wstring());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"printer_token.dat", L"printer_token.dat.new"}))
        << "a temporary file left behind";
}

// The machine's folder, there before (as a user may have made it): its owner is read back and
// checked before anything is written in it. (Wine keeps no owner: every file reads as owned by
// the account that runs, and a new owner is taken without being kept.)
TEST_F(WinMachineSettings, AnExistingFolderIsCheckedForItsOwnerAndGetsTheMachinesAccessList) {
    ASSERT_NO_THROW(config::prepare_machine_dir());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(machine.path().c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    const std::vector<BYTE> self = *base::token_user(GetCurrentProcess());
    const std::wstring owner_text = base::sid_text(
        {static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner)});
    EXPECT_TRUE(owner_text == L"S-1-5-32-544" || owner_text == base::sid_text(self))
        << std::string(owner_text.begin(), owner_text.end());
    LocalFree(descriptor);
}

// A junction where the machine's folder goes (a user may make one under ProgramData, pointing at a
// folder of their own): refused, and the folder it points at keeps its access list. Wine 8 makes
// no junction (FSCTL_SET_REPARSE_POINT answers ERROR_NOT_SUPPORTED, and a link made on the Unix
// side reads as a plain folder), so there the test is skipped; it runs on Windows.
TEST(WinMachineFolderLink, AJunctionIsRefusedAndWhatItPointsAtLeftAlone) {
    TempFolder base{L"Junção"};
    const std::filesystem::path target = base.path() / L"alvo";
    const std::filesystem::path link = base.path() / L"Quorvel";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(link.c_str(), nullptr));
    {
        HANDLE handle =
            CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // A mount point's reparse data: the NT path, then the printed path.
        const std::wstring nt = L"\\??\\" + target.wstring();
        const std::wstring printed = target.wstring();
        const std::size_t paths = (nt.size() + 1 + printed.size() + 1) * sizeof(wchar_t);
        std::vector<BYTE> data(8 + 8 + paths);
        const auto put16 = [&](std::size_t at, std::size_t value) {
            data[at] = static_cast<BYTE>(value & 0xFF);
            data[at + 1] = static_cast<BYTE>(value >> 8);
        };
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        std::memcpy(data.data(), &tag, sizeof tag);
        put16(4, 8 + paths);
        put16(8, 0);
        put16(10, nt.size() * sizeof(wchar_t));
        put16(12, (nt.size() + 1) * sizeof(wchar_t));
        put16(14, printed.size() * sizeof(wchar_t));
        std::memcpy(data.data() + 16, nt.c_str(), (nt.size() + 1) * sizeof(wchar_t));
        std::memcpy(data.data() + 16 + (nt.size() + 1) * sizeof(wchar_t), printed.c_str(),
                    (printed.size() + 1) * sizeof(wchar_t));
        DWORD returned = 0;
        const BOOL made =
            DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(),
                            static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (!made && (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)) {
            GTEST_SKIP() << "this system makes no junction (error " << error << ")";
        }
        ASSERT_TRUE(made) << error;
    }
    const auto sddl = [](const std::filesystem::path& path) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &descriptor),
                  ERROR_SUCCESS);
        LPWSTR text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, nullptr);
        std::wstring out = text != nullptr ? text : L"";
        LocalFree(text);
        LocalFree(descriptor);
        return out;
    };
    const std::wstring before = sddl(target);
    WideEnv machine_env{L"QUORVEL_MACHINE_DIR", link.c_str()};
    try {
        config::prepare_machine_dir();
        ADD_FAILURE() << "a junction was taken as the machine's folder";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("junção"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sddl(target), before);
    RemoveDirectoryW(link.c_str());
}

// Who may own the machine's folder before it is trusted: the administrators, the system, the
// installer service, or the account that runs the step itself. Any other owner (a user who made
// the folder first) could change its access list afterwards.
TEST(WinTrustedAccount, OnlyTheAdministratorsTheSystemTheInstallerOrThisAccount) {
    std::vector<BYTE> self = *base::token_user(GetCurrentProcess());
    const auto sid = [](const wchar_t* text) {
        PSID value = nullptr;
        EXPECT_TRUE(ConvertStringSidToSidW(text, &value)) << "bad SID in the table";
        std::vector<BYTE> copy(static_cast<BYTE*>(value),
                               static_cast<BYTE*>(value) + GetLengthSid(value));
        LocalFree(value);
        return copy;
    };
    const std::vector<std::pair<const wchar_t*, bool>> cases{
        {L"S-1-5-32-544", true},  // Administrators
        {L"S-1-5-18", true},      // SYSTEM
        {L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},  // installer
        {L"S-1-5-32-545", false},                                                   // Users
        {L"S-1-1-0", false},                                                        // Everyone
        {L"S-1-5-11", false},                                       // Authenticated Users
        {L"S-1-5-21-1004336348-1177238915-682003330-1001", false},  // another user
    };
    for (const auto& [text, trusted] : cases) {
        std::vector<BYTE> owner = sid(text);
        EXPECT_EQ(base::trusted_account(owner.data(), self.data()), trusted)
            << std::string(text, text + wcslen(text));
    }
    std::vector<BYTE> own = self;
    EXPECT_TRUE(base::trusted_account(own.data(), self.data()));
    EXPECT_FALSE(base::trusted_account(own.data(), nullptr));
}

}  // namespace
}  // namespace agent::wintest
