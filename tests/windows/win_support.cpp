/*
 * Gives the tests folders and environment variables tied to a guard's lifetime, and runs a program
 * as a child process. The guards make their change in the constructor and undo it in the
 * destructor, so a test that stops early still cleans up. run_child builds the command line,
 * starts the process, drains its output and then collects the exit code. Failing to start or to
 * end in time throws, while a nonzero exit code is returned for the test to judge.
 */
#include "win_support.h"

#include "system/program_path.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace agent::wintest {

TempFolder::TempFolder(const std::wstring& name) {
    std::random_device rd;
    // The random number and the process id keep test runs that overlap from sharing a folder.
    path_ = std::filesystem::temp_directory_path() /
            (L"wt-" + std::to_wstring(rd()) + L"-" + std::to_wstring(GetCurrentProcessId())) / name;
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // With the error_code overload, a file that is still in use cannot make the destructor throw.
    std::filesystem::remove_all(path_.parent_path(), ec);
}

WideEnv::WideEnv(std::wstring name, const wchar_t* value) : name_(std::move(name)) {
    if (const wchar_t* old = _wgetenv(name_.c_str()); old != nullptr) {
        // The text is copied now because the pointer belongs to the runtime's environment, which
        // the next call changes.
        old_ = old;
    }
    _wputenv_s(name_.c_str(), value != nullptr ? value : L"");
}

WideEnv::~WideEnv() {
    _wputenv_s(name_.c_str(), old_ ? old_->c_str() : L"");
}

namespace {

std::wstring quoted(const std::wstring& arg) {
    // Enough for the arguments the tests pass: no quotes or trailing backslashes inside.
    return L"\"" + arg + L"\"";
}

// Owns one handle and closes it once, which is why it cannot be copied. Null and
// INVALID_HANDLE_VALUE both count as holding nothing.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }

private:
    HANDLE h_;
};

}  // namespace

ChildResult run_child(const std::vector<std::wstring>& args, bool new_console,
                      const std::filesystem::path& exe) {
    const std::filesystem::path program = exe.empty() ? system::executable_path() : exe;
    // The argument {L"register"} gives: "C:\dir\printer_agent.exe" --child "register".
    std::wstring line = quoted(program.wstring()) + L" --child";
    for (const auto& a : args) {
        line += L" " + quoted(a);
    }

    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    Handle read_end;
    Handle write_end;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    DWORD flags = 0;
    if (new_console) {
        flags = CREATE_NEW_CONSOLE;
    } else {
        if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
            throw std::runtime_error("CreatePipe");
        }
        // Both ends were created inheritable, but the child needs only the write end.
        SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = write_end.get();
        si.hStdError = write_end.get();
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !new_console, flags,
                        nullptr, nullptr, &si, &pi)) {
        throw std::runtime_error("CreateProcess failed: " + std::to_string(GetLastError()));
    }
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);

    ChildResult result;
    if (!new_console) {
        // While this process holds a write end, ReadFile would never report the end of the output.
        // Clearing the handle keeps the destructor from closing it again.
        CloseHandle(*write_end.out());
        *write_end.out() = nullptr;
        char buf[4096];
        DWORD n = 0;
        // Reading comes before waiting, since a child that filled the pipe would block and never
        // exit.
        while (ReadFile(read_end.get(), buf, sizeof(buf), &n, nullptr) && n > 0) {
            result.out.append(buf, n);
        }
    }
    if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        throw std::runtime_error("child did not end within 60 s");
    }
    GetExitCodeProcess(process.get(), &result.exit_code);
    return result;
}

// Binary mode keeps line endings as they are. A file that cannot be opened yields an empty string.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace agent::wintest
