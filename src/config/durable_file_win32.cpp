#include "durable_file.h"

#include <algorithm>
#include <random>
#include <string>
#include <windows.h>

namespace agent::config {

namespace {

std::system_error windows_error(DWORD code, const std::filesystem::path& target) {
    return std::system_error(static_cast<int>(code), std::system_category(), target.string());
}

}  // namespace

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
    // Written through: the call returns once the new name is on the disk.
    if (err == ERROR_SUCCESS) {
        err = run(ReplaceStep::rename, [&]() -> DWORD {
            return MoveFileExW(tmp.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                       ? ERROR_SUCCESS
                       : GetLastError();
        });
    }
    if (err != ERROR_SUCCESS) {
        DeleteFileW(tmp.c_str());
        throw windows_error(err, target);
    }
    return {};
}

}  // namespace agent::config
