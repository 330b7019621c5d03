/*
 * Passes one message at a time between processes of the same user and session over a named pipe.
 * Both sides build the pipe's name with user_endpoint_address, so they meet only when the name and
 * the private part agree. The listener creates a single pipe instance, and each receive takes one
 * client through connect, owner check, one read and disconnect. The sender opens the pipe, checks
 * the listener's owner, writes, and keeps its end open until that disconnect or its deadline. The
 * I/O is overlapped so that a wait can end early, by timeout or by the listener's wake event.
 */
#include "base/win32_text.h"
#include "socket_owner_win32.h"
#include "user_endpoint.h"

#include <sddl.h>

namespace agent::system {

namespace {

constexpr DWORD PIPE_BUFFER = 64;

// Waits for `io` (an overlapped operation's event) or `wake`, at most `timeout_ms`.
enum class Waited { done, woken, timeout, failed };

// When both events are set, WaitForMultipleObjects reports the lowest index, so a completed
// operation wins over a wake. A null `wake` shortens the array to one handle, as the sender needs.
Waited wait_io(HANDLE io, HANDLE wake, DWORD timeout_ms) {
    HANDLE handles[2] = {io, wake};
    const DWORD count = wake != nullptr ? 2 : 1;
    switch (WaitForMultipleObjects(count, handles, FALSE, timeout_ms)) {
        case WAIT_OBJECT_0:
            return Waited::done;
        case WAIT_OBJECT_0 + 1:
            return Waited::woken;
        case WAIT_TIMEOUT:
            return Waited::timeout;
        default:
            return Waited::failed;
    }
}

// One overlapped operation, signalling `event` (cleared here) when it completes.
struct Overlapped {
    // The system writes to this structure until the operation ends, so the object must stay in
    // place until then: each caller either sees completion or calls cancel before leaving the
    // scope.
    OVERLAPPED ov{};
    explicit Overlapped(HANDLE event) {
        ResetEvent(event);
        ov.hEvent = event;
    }
};

// Cancels an operation that did not complete and waits for the cancellation, so that its
// OVERLAPPED and buffer may go.
void cancel(HANDLE file, Overlapped& op) {
    // The operation may finish before the cancel reaches it; the TRUE below then returns at once.
    // Either way the outcome is dropped, along with bytes that arrived at the last moment.
    CancelIoEx(file, &op.ov);
    DWORD n = 0;
    GetOverlappedResult(file, &op.ov, &n, TRUE);
}

// Clamps at zero because a negative count cast to DWORD would become a wait of weeks: -5 would
// turn into 4294967291 ms. Fractions are cut off, so 0.4 ms left counts as 0.
DWORD milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

}  // namespace

// For the name "act", session 1 and the private part "k3" the result is \\.\pipe\act-1-<SID>-k3.
// The private part must be the same on both sides, or the sender looks for a pipe that does not
// exist.
std::string user_endpoint_address(std::string_view name, std::string_view private_part) {
    const std::wstring sid = current_user_sid();
    if (sid.empty()) {
        return {};
    }
    std::string address = "\\\\.\\pipe\\" + std::string(name) + "-" +
                          std::to_string(current_session()) + "-" + base::narrow(sid.c_str());
    if (!private_part.empty()) {
        address += "-" + std::string(private_part);
    }
    return address;
}

struct UserEndpoint::Impl {
    std::string address;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Shared by the connect and the read of receive, which run one after the other. Only one
    // thread may therefore be in receive at a time.
    HANDLE io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Manual-reset and not reset anywhere, so one wake ends the current wait and makes later calls
    // to receive return woken.
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    ~Impl() {
        if (pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe);
        }
        for (HANDLE event : {io, wake}) {
            if (event != nullptr) {
                CloseHandle(event);
            }
        }
    }
};

UserEndpoint::UserEndpoint(std::string_view name, std::string_view private_part)
    : impl_(std::make_unique<Impl>()) {
    const std::string address = user_endpoint_address(name, private_part);
    if (address.empty() || impl_->io == nullptr || impl_->wake == nullptr) {
        return;
    }
    // Protected DACL with one entry: full access for this user, nobody else.
    const std::wstring sddl = L"D:P(A;;GA;;;" + current_user_sid() + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // The first instance only: a pipe of this name made by someone else first is not taken over.
    impl_->pipe = CreateNamedPipeW(
        base::widen(address).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        PIPE_BUFFER, PIPE_BUFFER, 0, &attributes);
    // The descriptor was allocated by the conversion and is needed only while the pipe is created,
    // so it is freed whether or not that worked.
    LocalFree(descriptor);
    if (impl_->pipe != INVALID_HANDLE_VALUE) {
        impl_->address = address;
    }
}

// Impl closes the pipe and both events. No thread may still be in receive or wake by then.
UserEndpoint::~UserEndpoint() = default;

bool UserEndpoint::valid() const {
    return impl_->pipe != INVALID_HANDLE_VALUE;
}

const std::string& UserEndpoint::address() const {
    return impl_->address;
}

void UserEndpoint::wake() noexcept {
    if (impl_->wake != nullptr) {
        SetEvent(impl_->wake);
    }
}

UserEndpoint::Received UserEndpoint::receive(std::string& message, std::size_t max_bytes,
                                             std::chrono::milliseconds read_timeout) {
    message.clear();
    if (!valid()) {
        return Received::failed;
    }
    // Checked first because wait_io prefers a finished connect. Without this, a client already
    // waiting could be served after wake.
    if (WaitForSingleObject(impl_->wake, 0) == WAIT_OBJECT_0) {
        return Received::woken;
    }
    const HANDLE pipe = impl_->pipe;
    Overlapped connect(impl_->io);
    // An overlapped connect normally returns FALSE, and the error tells the cases apart: pending
    // means wait, ERROR_PIPE_CONNECTED means a client opened the pipe before this call and can be
    // served at once.
    if (!ConnectNamedPipe(pipe, &connect.ov)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            const Waited waited = wait_io(impl_->io, impl_->wake, INFINITE);
            if (waited != Waited::done) {
                cancel(pipe, connect);
                return waited == Waited::woken ? Received::woken : Received::failed;
            }
            DWORD n = 0;
            if (!GetOverlappedResult(pipe, &connect.ov, &n, FALSE)) {
                // The pipe must be disconnected even for a client that has gone, or the next
                // ConnectNamedPipe would fail. The caller gets an empty message.
                DisconnectNamedPipe(pipe);
                return Received::message;  // the client went before it was served
            }
        } else if (error == ERROR_NO_DATA) {
            DisconnectNamedPipe(pipe);  // connected and already gone
            return Received::message;
        } else if (error != ERROR_PIPE_CONNECTED) {
            return Received::failed;
        }
    }
    // Served and closed, whoever it was: the next client gets the pipe.
    struct Disconnect {
        HANDLE pipe;
        // Runs on each exit below and discards unread bytes. It also ends the one-byte read in
        // which the sender waits.
        ~Disconnect() { DisconnectNamedPipe(pipe); }
    } disconnect{pipe};

    ULONG client = 0;
    // Checked before reading, so no bytes are taken from a process of another user or session, or
    // from one whose owner is unknown.
    if (!GetNamedPipeClientProcessId(pipe, &client) || process_owner(client) != Owner::self) {
        return Received::refused;
    }
    // Declared before the read and kept until it completes or is cancelled, since the system
    // writes straight into it. There is one read only: what exceeds max_bytes is lost at the
    // disconnect.
    std::string buffer(max_bytes, '\0');
    Overlapped read(impl_->io);
    if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &read.ov) &&
        GetLastError() != ERROR_IO_PENDING) {
        return Received::message;  // closed without a byte
    }
    const Waited waited = wait_io(impl_->io, impl_->wake, static_cast<DWORD>(read_timeout.count()));
    // A client that connects but sends nothing in time yields an empty message, not a failure, so
    // the listener can go on to the next one.
    if (waited != Waited::done) {
        cancel(pipe, read);
        return waited == Waited::woken ? Received::woken : Received::message;
    }
    DWORD n = 0;
    if (GetOverlappedResult(pipe, &read.ov, &n, FALSE)) {
        // Cuts off the zero filling: with max_bytes 64 and 10 bytes received, the message is 10
        // long.
        buffer.resize(n);
        message = std::move(buffer);
    }
    return Received::message;
}

bool send_to_user_endpoint(std::string_view name, std::string_view bytes,
                           std::chrono::milliseconds timeout, std::string_view private_part) {
    // One deadline covers the steps that wait: for a free pipe, for the write and for the
    // listener's disconnect. Each gets only what the earlier ones left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string address = user_endpoint_address(name, private_part);
    if (address.empty()) {
        return false;
    }
    const std::wstring wide = base::widen(address);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        // Identification only: the listener may learn who sends, not act as the sender.
        pipe = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            break;
        }
        // Busy while another client is served.
        const DWORD left = milliseconds_left(deadline);
        // Zero is tested first because WaitNamedPipeW takes 0 as the pipe's default wait, not as
        // no wait. Its success does not reserve the pipe: another client may open it first, so the
        // loop tries CreateFileW again.
        if (GetLastError() != ERROR_PIPE_BUSY || left == 0 || !WaitNamedPipeW(wide.c_str(), left)) {
            return false;
        }
    }
    struct Close {
        HANDLE handle;
        ~Close() { CloseHandle(handle); }
    } close_pipe{pipe};
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return false;
    }
    Close close_event{event};

    // Only this user's listener, in this session, gets the bytes.
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server) || process_owner(server) != Owner::self) {
        return false;
    }
    // Granted only after the owner check, and before the write, so that the listener already holds
    // the right when it reads the message.
    allow_foreground(server);
    Overlapped write(event);
    if (!WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &write.ov) &&
        GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    if (wait_io(event, nullptr, milliseconds_left(deadline)) != Waited::done) {
        // The write still refers to the caller's bytes and to the local OVERLAPPED, so it must end
        // before this returns.
        cancel(pipe, write);
        return false;
    }
    DWORD written = 0;
    // A partial write counts as failure.
    if (!GetOverlappedResult(pipe, &write.ov, &written, FALSE) || written != bytes.size()) {
        return false;
    }
    // Open until the listener has read and let go: the read ends when it disconnects.
    char byte = 0;
    Overlapped read(event);
    // The listener sends nothing back, so this read stays pending until the disconnect makes it
    // fail. An immediate failure means the listener has already let go, and no wait is needed.
    if (ReadFile(pipe, &byte, 1, nullptr, &read.ov) || GetLastError() == ERROR_IO_PENDING) {
        if (wait_io(event, nullptr, milliseconds_left(deadline)) != Waited::done) {
            // Running out of time here does not change the result: the bytes were written in full,
            // so true is still returned.
            cancel(pipe, read);
        }
    }
    return true;
}

}  // namespace agent::system
