// The roots that wss trusts on Windows come from the system's ROOT store. (A root that a user
// adds there, handed to OpenSSL, is proved by the program's end-to-end run under Wine:
// trust_root.exe adds the run's own authority and the program connects over wss.)
#include "channel/tls_roots.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>

namespace agent::wintest {
namespace {

TEST(WinRootStore, EveryRootIsAReadableCertificate) {
    const auto roots = channel::system_root_certificates();
    ASSERT_FALSE(roots.empty());
    for (const std::string& der : roots) {
        PCCERT_CONTEXT cert = CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()));
        ASSERT_NE(cert, nullptr);
        CertFreeCertificateContext(cert);
    }
}

}  // namespace
}  // namespace agent::wintest
