#include "base/win32_user.h"
#include "durable_file.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

namespace agent::config {

namespace {

std::system_error windows_error(DWORD code, const std::filesystem::path& target) {
    return std::system_error(static_cast<int>(code), std::system_category(), target.string());
}

// A refused rename is tried again every 50 ms for 2 s.
constexpr int RENAME_ATTEMPTS = 40;
constexpr DWORD RENAME_PAUSE_MS = 50;

// Renames `from` over `to` with POSIX semantics, so that a reader that has the old file open
// (with delete sharing, as the agent's readers do) does not stand in the way: it goes on reading
// the old bytes. The classic rename refuses while such a handle is open. The new name is written
// through to the disk before this returns.
DWORD rename_posix(const std::filesystem::path& from, const std::filesystem::path& to) {
    HANDLE file = CreateFileW(from.c_str(), DELETE | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    // FILE_RENAME_INFO as Windows 10 1607 reads it (Flags in place of ReplaceIfExists) and its
    // class number: the SDK here declares both only for later targets than ours.
    struct RenameInfo {
        DWORD flags;
        HANDLE root_directory;
        DWORD file_name_length;
        WCHAR file_name[1];
    };
    constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const std::wstring name = to.wstring();
    std::vector<char> buffer(sizeof(RenameInfo) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInfo*>(buffer.data());
    info->flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->root_directory = nullptr;
    info->file_name_length = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->file_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    DWORD error = SetFileInformationByHandle(file, FILE_RENAME_INFO_EX, info,
                                             static_cast<DWORD>(buffer.size()))
                      ? ERROR_SUCCESS
                      : GetLastError();
    if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) {
        error = GetLastError();
    }
    CloseHandle(file);
    return error;
}

}  // namespace

std::string read_shared(const std::filesystem::path& file) {
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw windows_error(GetLastError(), file);
    }
    std::string text;
    DWORD error = 0;
    for (;;) {
        char buffer[65536];
        DWORD n = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) {
            error = GetLastError();
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, n);
    }
    CloseHandle(handle);
    if (error != 0) {
        throw windows_error(error, file);
    }
    return text;
}

void write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    // Protected: nothing inherited from the folder (a shared one would let others read). The
    // user who writes it and the system have full access. (Named by SID: an elevated writer's
    // files are owned by the Administrators group, which "owner rights" would then name.)
    const auto user = base::token_user(GetCurrentProcess());
    const std::wstring user_sid = user ? base::sid_text(*user) : std::wstring();
    if (user_sid.empty()) {
        throw windows_error(ERROR_INVALID_SID, file);
    }
    const std::wstring sddl = L"D:P(A;;FA;;;" + user_sid + L")(A;;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        throw windows_error(GetLastError(), file);
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // An existing file is removed first, so that the new one gets this access list.
    if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        const DWORD error = GetLastError();
        LocalFree(descriptor);
        throw windows_error(error, file);
    }
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD create_error = GetLastError();
    LocalFree(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        throw windows_error(create_error, file);
    }
    DWORD error = 0;
    for (std::size_t done = 0; error == 0 && done < bytes.size();) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) {
            error = GetLastError();
        }
        done += written;
    }
    if (!CloseHandle(handle) && error == 0) {
        error = GetLastError();
    }
    if (error != 0) {
        throw windows_error(error, file);
    }
}

std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes,
                             const ReplaceFault& fault) {
    // Runs `call`, which answers 0 or a Windows error code, unless a fault is injected for
    // `step`.
    const auto run = [&fault](ReplaceStep step, auto call) -> DWORD {
        if (fault) {
            if (const std::error_code injected = fault(step)) {
                return static_cast<DWORD>(injected.value());
            }
        }
        return call();
    };

    // The attributes of the file being replaced (hidden, not indexed, ...) go to the new one; a
    // read-only file could not be replaced anyway.
    DWORD attributes = GetFileAttributesW(target.c_str());
    attributes = attributes == INVALID_FILE_ATTRIBUTES
                     ? FILE_ATTRIBUTE_NORMAL
                     : (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    if (attributes == 0) {
        attributes = FILE_ATTRIBUTE_NORMAL;
    }

    std::filesystem::path tmp = target;
    tmp += L".tmp" + std::to_wstring(std::random_device{}());
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD err = run(ReplaceStep::create, [&]() -> DWORD {
        file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        return file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    });
    if (err != ERROR_SUCCESS) {
        throw windows_error(err, target);
    }

    err = run(ReplaceStep::write, [&]() -> DWORD {
        for (std::string_view left = bytes; !left.empty();) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file, left.data(), chunk, &written, nullptr)) {
                return GetLastError();
            }
            if (written == 0) {
                return ERROR_WRITE_FAULT;
            }
            left.remove_prefix(written);
        }
        return ERROR_SUCCESS;
    });
    // The data reaches the disk before the name points at it.
    if (err == ERROR_SUCCESS) {
        err = run(ReplaceStep::sync, [file]() -> DWORD {
            return FlushFileBuffers(file) ? ERROR_SUCCESS : GetLastError();
        });
    }
    const DWORD closed = CloseHandle(file) ? ERROR_SUCCESS : GetLastError();
    const DWORD close_err = run(ReplaceStep::close, [closed] { return closed; });
    if (err == ERROR_SUCCESS) {
        err = close_err;
    }
    // Another program that reads the file without delete sharing (an editor, a backup or virus
    // scan) refuses the rename while it holds it: tried again for a while, as such readers are
    // brief.
    if (err == ERROR_SUCCESS) {
        err = run(ReplaceStep::rename, [&]() -> DWORD {
            bool posix = true;
            for (int attempt = 0;; ++attempt) {
                DWORD error = posix ? rename_posix(tmp, target) : ERROR_NOT_SUPPORTED;
                if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                    error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED) {
                    // Not on this system or file system (FAT, before Windows 10 1607).
                    posix = false;
                    error = MoveFileExW(tmp.c_str(), target.c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                                ? ERROR_SUCCESS
                                : GetLastError();
                }
                if (error == ERROR_SUCCESS ||
                    (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
                    attempt == RENAME_ATTEMPTS) {
                    return error;
                }
                Sleep(RENAME_PAUSE_MS);
            }
        });
    }
    if (err != ERROR_SUCCESS) {
        DeleteFileW(tmp.c_str());
        throw windows_error(err, target);
    }
    return {};
}

}  // namespace agent::config
