// The provisioned token on Windows: the Base64 text of a blob of Windows data protection with
// the machine's scope, in the machine's folder. The folder and the file let the system and
// administrators write and users only read.
#include "base/logging.h"
#include "base/utf8.h"
#include "base/win32_text.h"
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
#include <stdexcept>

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

// The machine's folder with the machine's access list, whoever made it: a folder that a user
// created first under %ProgramData% would otherwise be that user's.
void secure_machine_dir(const std::filesystem::path& dir, const Descriptor& descriptor) {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.value, FALSE};
    if (!CreateDirectoryW(dir.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
        throw windows_failure(dir.string(), GetLastError());
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor.value, &present, &dacl, &defaulted);
    std::wstring name = dir.wstring();
    const DWORD status =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    if (status != ERROR_SUCCESS) {
        throw windows_failure(dir.string(), status);
    }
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
        base::logger(base::CONFIG_LOGGER)
            ->warn("Token provisionado não pôde ser lido ({}): {}", file.string(), e.what());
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
    // A new file with the machine's access list, renamed over the old one (a rename keeps it).
    const std::filesystem::path fresh = file.wstring() + L".new";
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.value, FALSE};
    HANDLE handle = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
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
