// A stand-in for osslsigncode.exe on a Windows host (under Wine, where Debian's osslsigncode, a
// Linux program, cannot serve onefile.exe): `sign ... -in IN -out OUT` copies IN to OUT and says
// so; with FAKE_SIGNER_FAIL set it fails as osslsigncode does on a file that holds no certificate.
// windows-host-test.sh puts it on PATH to see onefile.exe find, start and read it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int wmain(int argc, wchar_t** argv) {
    std::wstring in, out;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::wstring(argv[i]) == L"-in") in = argv[i + 1];
        if (std::wstring(argv[i]) == L"-out") out = argv[i + 1];
    }
    if (argc < 2 || std::wstring(argv[1]) != L"sign" || in.empty() || out.empty()) {
        std::puts("fake osslsigncode: only sign -in IN -out OUT");
        return 2;
    }
    if (std::getenv("FAKE_SIGNER_FAIL")) {
        std::puts("Failed to read certificate file");
        std::puts("Failed");
        return 1;
    }
    std::ifstream source(in.c_str(), std::ios::binary);
    std::ofstream target(out.c_str(), std::ios::binary);
    target << source.rdbuf();
    if (!source || !target) {
        std::puts("fake osslsigncode: cannot copy");
        return 1;
    }
    std::puts("Succeeded");
    return 0;
}
