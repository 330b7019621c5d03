// The root certificates that wss trusts. OpenSSL finds the system's roots by itself where they
// are files (POSIX); on Windows they live in the system's ROOT certificate store, which OpenSSL
// does not read, so they are handed to it. Implemented once per platform: tls_roots_posix.cpp;
// tls_roots_win32.cpp with root_store_win32.cpp.
#pragma once

#include <string>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace agent::channel {

// Makes `ctx` trust OpenSSL's default certificate locations and the system's root store.
void trust_system_roots(ssl_ctx_st* ctx);

// The DER encodings of the certificates in the system's root store where OpenSSL cannot read
// that store itself (Windows); empty elsewhere.
std::vector<std::string> system_root_certificates();

}  // namespace agent::channel
