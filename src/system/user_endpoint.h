// A local endpoint that only the signed-in user can reach: the activation listener's place when
// the fixed loopback port belongs to someone else (another user's agent on a shared machine).
// Linux: a Unix socket in $XDG_RUNTIME_DIR, each side checking the other with SO_PEERCRED;
// Windows: a named pipe whose name carries the session and the user's SID and whose security
// descriptor admits that user only, each side checking the other's process. Implemented once
// per platform (user_endpoint_linux.cpp, user_endpoint_win32.cpp).
//
// `private_part`: a part of the name that other users cannot know (the caller keeps it where
// only this user can read it). Pipe names are one namespace for the whole machine and can be
// listed, so another user could make ours first under a name that can be guessed; the pipe's
// name ends with this part. The Linux socket lies in the user's own runtime folder, which nobody
// else can write, and its path stays without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace agent::system {

// The address of this user's endpoint called `name`: the socket's path or the pipe's name; ""
// when this user has none (Linux: no usable $XDG_RUNTIME_DIR).
std::string user_endpoint_address(std::string_view name, std::string_view private_part = {});

class UserEndpoint {
public:
    // Listens on this user's endpoint called `name`; not valid when it cannot be made.
    explicit UserEndpoint(std::string_view name, std::string_view private_part = {});
    // Stops listening (Linux: the socket file is removed).
    ~UserEndpoint();
    UserEndpoint(const UserEndpoint&) = delete;
    UserEndpoint& operator=(const UserEndpoint&) = delete;

    bool valid() const;
    const std::string& address() const;

    enum class Received {
        message,  // a connection of this user; `message` holds its first read
        refused,  // a connection of another user, or one whose user could not be checked
        woken,    // wake() was called: the wait is over for good
        failed,   // the endpoint cannot wait any longer
    };

    // Waits for the next connection and reads once from it: at most `max_bytes`, waiting at
    // most `read_timeout` for them (nothing read in time gives an empty message). The
    // connection is closed before this returns.
    Received receive(std::string& message, std::size_t max_bytes,
                     std::chrono::milliseconds read_timeout);

    // From any thread, any number of times: ends a wait in receive, now and later.
    void wake() noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Sends `bytes` to this user's endpoint called `name` once its listener has proved to be this
// user's, then waits, at most `timeout` in all, until the listener has closed the connection.
// False when there is no such endpoint, its listener is not this user's, or the sending failed.
bool send_to_user_endpoint(std::string_view name, std::string_view bytes,
                           std::chrono::milliseconds timeout, std::string_view private_part = {});

}  // namespace agent::system
