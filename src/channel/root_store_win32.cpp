// The Windows side of the trusted roots, kept apart from OpenSSL so that it can be built and
// tested where OpenSSL for Windows is not at hand.
#include "tls_roots.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace agent::channel {

std::vector<std::string> system_root_certificates() {
    std::vector<std::string> certs;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        return certs;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (cert->dwCertEncodingType & X509_ASN_ENCODING) {
            certs.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded),
                               cert->cbCertEncoded);
        }
    }
    CertCloseStore(store, 0);
    return certs;
}

}  // namespace agent::channel
