// Helpers of the Windows tests: a temporary folder, wide environment variables and child
// processes of this same executable (see child.cpp for what a child can be asked to do).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>

namespace agent::wintest {

// A fresh folder under the system's temporary folder, removed afterwards. `name` may hold
// blanks and accented letters, to prove that paths reach the system as UTF-16.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& name = L"teste");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullptr removes) a variable for the lifetime of the guard.
class WideEnv {
public:
    WideEnv(std::wstring name, const wchar_t* value);
    ~WideEnv();
    WideEnv(const WideEnv&) = delete;
    WideEnv& operator=(const WideEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

struct ChildResult {
    DWORD exit_code = 0;
    std::string out;  // the child's standard output
};

// Runs `exe` (this test executable by default) as "exe --child args..." and waits for it, at
// most 60 s. With `new_console` the child gets a console of its own and its standard output is
// that console, not captured.
ChildResult run_child(const std::vector<std::wstring>& args, bool new_console = false,
                      const std::filesystem::path& exe = {});

// Reads a whole file as bytes.
std::string read_bytes(const std::filesystem::path& path);

}  // namespace agent::wintest
