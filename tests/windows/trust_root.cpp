// trust_root.exe FILE: adds the certificate in FILE (DER) to this user's ROOT store, as a person
// does who imports a company's certificate authority. The end-to-end run under Wine trusts the
// tests' own authority this way before the program connects over wss. Exit status 0 when added.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: trust_root.exe CERTIFICATE.der\n", stderr);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<char> der((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::fputs("no certificate read\n", stderr);
        return 3;
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store == nullptr) {
        std::fprintf(stderr, "CertOpenStore: %lu\n", GetLastError());
        return 4;
    }
    const BOOL added = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!added) {
        std::fprintf(stderr, "CertAddEncodedCertificateToStore: %lu\n", GetLastError());
    }
    CertCloseStore(store, 0);
    return added ? 0 : 5;
}
