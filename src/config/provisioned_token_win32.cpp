// The provisioned token on Windows: the Base64 text of a blob of Windows data protection with
// the machine's scope, in the machine's folder. The folder and the file let the system and
// administrators write and users only read.

#include "base/logging.h"
#include "base/utf8.h"
#include "base/win32_text.h"
#include "base/win32_user.h"
#include "base64.h"
#include "dpapi_blob_win32.h"
#include "durable_file.h"
#include "machine_settings.h"
#include "provisioned_token.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <cwchar>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace agent::config {

namespace {

// The system and administrators: everything; users: read (and list the folder).
constexpr const wchar_t* MACHINE_SDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

std::runtime_error windows_failure(const std::string& what, DWORD code) {
    return std::runtime_error(what + ": [WinError " + std::to_string(code) + "] " +
                              base::error_text(code));
}

struct Descriptor {
    PSECURITY_DESCRIPTOR value = nullptr;
    Descriptor() {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(MACHINE_SDDL, SDDL_REVISION_1,
                                                                  &value, nullptr)) {
            throw windows_failure("descritor de segurança", GetLastError());
        }
    }
    ~Descriptor() { LocalFree(value); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Turns on a privilege of this process's token when it holds it (an administrator's or the
// system's token holds these two, switched off); without it nothing changes.
void enable_privilege(const wchar_t* name) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    }
    CloseHandle(token);
}

struct Handle {
    HANDLE value;
    explicit Handle(HANDLE h) : value(h) {}
    ~Handle() {
        if (value != INVALID_HANDLE_VALUE) {
            CloseHandle(value);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The machine's folder, made when missing, with the administrators as its owner and the
// machine's access list. One that was there before is trusted only when it is a folder of its
// own (not a junction or a link, which would have the access list set on whatever it points
// at) and its owner is the administrators, the system, the installer service or this account:
// a folder that a user made first stays that user's to change, whatever list it gets, so it is
// refused, and nothing is written in it. Everything is done through one handle of the folder,
// opened without following a link, so the folder checked is the folder changed.
void secure_machine_dir(const std::filesystem::path& dir, const Descriptor& descriptor) {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.value, FALSE};
    const bool made = CreateDirectoryW(dir.c_str(), &attributes) != 0;
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) {
        throw windows_failure(dir.string(), GetLastError());
    }
    // An administrator may set the owner and the access list of a folder that does not let it.
    enable_privilege(SE_RESTORE_NAME);
    enable_privilege(SE_TAKE_OWNERSHIP_NAME);
    const Handle folder(CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
    if (folder.value == INVALID_HANDLE_VALUE) {
        throw windows_failure(dir.string(), GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.value, &info)) {
        throw windows_failure(dir.string(), GetLastError());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw std::runtime_error(base::narrow(dir.c_str()) +
                                 ": não é uma pasta, e sim uma junção ou um link para outro "
                                 "lugar; apague-o e instale de novo. Nada foi alterado.");
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    const DWORD read = GetSecurityInfo(folder.value, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                       &owner, nullptr, nullptr, nullptr, &current);
    if (read != ERROR_SUCCESS) {
        throw windows_failure(dir.string(), read);
    }
    const std::optional<std::vector<BYTE>> self = base::token_user(GetCurrentProcess());
    const bool trusted =
        made || base::trusted_account(owner, self ? const_cast<BYTE*>(self->data()) : nullptr);
    std::wstring owner_text;
    if (!trusted) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(owner, &text)) {
            owner_text = text;
            LocalFree(text);
        }
    }
    LocalFree(current);
    if (!trusted) {
        throw std::runtime_error(base::narrow(dir.c_str()) + ": a pasta pertence a outra conta (" +
                                 base::narrow(owner_text.c_str()) +
                                 "), não aos administradores; apague-a e instale de novo. Nada "
                                 "foi alterado.");
    }
    // The owner first: the owner may always change the access list.
    PSID administrators = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators)) {
        throw windows_failure("SID dos administradores", GetLastError());
    }
    const DWORD owned = SetSecurityInfo(folder.value, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                        administrators, nullptr, nullptr, nullptr);
    FreeSid(administrators);
    if (owned != ERROR_SUCCESS) {
        throw windows_failure(dir.string(), owned);
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor.value, &present, &dacl, &defaulted);
    const DWORD status =
        SetSecurityInfo(folder.value, SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
    if (status != ERROR_SUCCESS) {
        throw windows_failure(dir.string(), status);
    }
}

// A name of its own beside `file` for its new content: never one that someone could have made
// first and left for this step to open.
std::filesystem::path fresh_name(const std::filesystem::path& file) {
    std::random_device random;
    wchar_t suffix[32];
    swprintf(suffix, std::size(suffix), L".%08x%08x.new", random(), random());
    return file.wstring() + suffix;
}

}  // namespace

void prepare_machine_dir() {
    const Descriptor descriptor;
    secure_machine_dir(machine_config_dir(), descriptor);
}

std::string provisioned_token() {
    const std::filesystem::path file = provisioned_token_path();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return {};
    }
    try {
        const std::string blob = base64_decode(read_shared(file));
        if (blob.empty()) {
            throw std::runtime_error("o arquivo não contém dados Base64");
        }
        DATA_BLOB in = dpapi::blob_of(blob);
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &out)) {
            throw windows_failure("CryptUnprotectData", GetLastError());
        }
        std::string plain = dpapi::take(out);
        if (base::find_invalid_utf8(plain)) {
            throw std::runtime_error("o token não é UTF-8 válido");
        }
        return plain;
    } catch (const std::exception& e) {
        // Read at every connection: said once until the file (or the access to it) changes.
        if (first_sight("token:" + file.string(), file_state(file) + e.what())) {
            base::logger(base::CONFIG_LOGGER)
                ->warn("Token provisionado não pôde ser lido ({}): {}", file.string(), e.what());
        }
        return {};
    }
}

void provision_token(std::string_view token) {
    const std::filesystem::path dir = machine_config_dir();
    const std::filesystem::path file = provisioned_token_path();
    if (token.empty()) {
        if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            throw windows_failure(file.string(), GetLastError());
        }
        return;
    }
    DATA_BLOB in = dpapi::blob_of(token);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"PrinterAgentMachineToken", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        throw windows_failure("CryptProtectData", GetLastError());
    }
    const std::string text = base64_encode(dpapi::take(out));
    const Descriptor descriptor;
    secure_machine_dir(dir, descriptor);
    // A new file of its own, made here with the machine's access list (an existing file would
    // keep its own), renamed over the old one (a rename keeps the list).
    std::filesystem::path fresh;
    HANDLE handle = INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.value, FALSE};
    for (int attempt = 0; attempt < 8 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        fresh = fresh_name(file);
        handle = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        throw windows_failure(fresh.string(), GetLastError());
    }
    DWORD written = 0;
    const BOOL wrote =
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size() && FlushFileBuffers(handle);
    const DWORD write_error = GetLastError();
    CloseHandle(handle);
    if (!wrote) {
        DeleteFileW(fresh.c_str());
        throw windows_failure(fresh.string(), write_error);
    }
    if (!MoveFileExW(fresh.c_str(), file.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(fresh.c_str());
        throw windows_failure(file.string(), error);
    }
}

}  // namespace agent::config
