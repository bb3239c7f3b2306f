// The Windows side of net_support.h: the server runs on Linux, started by the Wine runner,
// which names its state file in KESTROVA_TESTNET.
#include <windows.h>
#include <wincrypt.h>

#include <mutex>

#include "net_support.h"
#include "test_support.h"

namespace kestrova::test {

std::string startDistServer() {
    return "";
}

bool wineWinHttp() {
    return true;  // the Windows test binary runs under Wine only
}

std::chrono::milliseconds cancelledReadBound(std::chrono::milliseconds deadline) {
    return deadline + std::chrono::seconds(11);
}

void trustCaPlatform(const TestNet& net, HttpClientSettings&) {
    // WinHTTP trusts the system's roots only: the test CA joins the current user's root store
    // of the test prefix, once per process.
    static std::once_flag once;
    std::call_once(once, [&net] {
        std::string der = readFile(net.caDer);
        if (der.empty()) return;
        CertAddEncodedCertificateToSystemStoreW(L"Root", reinterpret_cast<const BYTE*>(der.data()),
                                                DWORD(der.size()));
    });
}

// The server names Linux paths; Wine's Z: drive holds the Linux root.
std::string nativeFromServerPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    std::string out = "Z:";
    for (char c : path) out += c == '/' ? '\\' : c;
    return out;
}

}  // namespace kestrova::test
