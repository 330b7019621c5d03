/* Prints, in hexadecimal, the token given as the first argument protected for the current user
 * as the Windows program stores it (the data protection API with the program's description).
 * Built and run under Wine by soak.py --wine, in the run's own prefix. */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: wine_token TOKEN\n");
        return 2;
    }
    DATA_BLOB in = {(DWORD)strlen(argv[1]), (BYTE*)argv[1]};
    DATA_BLOB out = {0, NULL};
    if (!CryptProtectData(&in, L"PrinterAgentToken", NULL, NULL, NULL, 0, &out)) {
        fprintf(stderr, "CryptProtectData failed: %lu\n", GetLastError());
        return 1;
    }
    for (DWORD i = 0; i < out.cbData; ++i) {
        printf("%02x", out.pbData[i]);
    }
    printf("\n");
    LocalFree(out.pbData);
    return 0;
}
