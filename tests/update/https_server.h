// What the updater's tests talk to: a test certificate authority made with the openssl command,
// and an HTTPS server on 127.0.0.1 (Boost.Beast, on a thread of its own) that answers each path
// as the test tells it to, with the misbehaviours a feed can show: a redirect, a body that ends
// with the connection, Range ignored or refused, a body that stops in the middle.
#pragma once

#include "support/server_log.h"
#include "support/temp_dir.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace agent::update {

// A test authority and two server certificates: one for localhost and 127.0.0.1, one for
// another name only.
struct TestAuthority {
    test::TempDir dir;
    std::string ca, good_cert, good_key, other_cert, other_key;

    TestAuthority();
    // Makes `ctx` trust this authority alone.
    void trust(ssl_ctx_st* ctx) const;
};

// How the server answers one path.
struct Answer {
    std::string body{};
    unsigned status = 200;
    std::string location{};      // sent with a redirect's status
    bool ranges = true;          // a Range is answered with 206 and the rest of the body
    bool refuse_ranges = false;  // a Range is answered with 416
    bool length = true;          // Content-Length; without it the body ends with the connection
    std::size_t stall_after = SIZE_MAX;  // sends this many bytes of the body, then nothing
};

struct SeenRequest {
    std::string target;
    std::string range;        // the Range header, "" without one
    std::string server_name;  // the name the client sent in the handshake (SNI), "" for none
};

class HttpsServer {
public:
    HttpsServer(const std::string& cert, const std::string& key);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void answer(const std::string& target, Answer answer);
    std::string url(const std::string& target, const std::string& host = "localhost") const;
    std::vector<SeenRequest> requests() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<test::ServerLog> log_;
};

}  // namespace agent::update
