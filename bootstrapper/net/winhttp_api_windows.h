#pragma once
// The WinHTTP functions, bound by name to winhttp.dll in the system folder (see LazyProc).
// winhttp.dll is not a KnownDLL: imported, it would be looked for beside the exe first. A
// function that cannot be found returns zero (a null handle, FALSE) with the loader's error or
// ERROR_PROC_NOT_FOUND as the last error, so the caller's usual failure path reports it.
#include <windows.h>
#include <winhttp.h>

#include "base/system_library_windows.h"

namespace kestrova {

#define KESTROVA_WINHTTP_PROC(fn)  \
    LazyProc<decltype(&::fn)> fn { \
        L"winhttp.dll", #fn        \
    }

struct WinHttpApi {
    KESTROVA_WINHTTP_PROC(WinHttpOpen);
    KESTROVA_WINHTTP_PROC(WinHttpConnect);
    KESTROVA_WINHTTP_PROC(WinHttpOpenRequest);
    KESTROVA_WINHTTP_PROC(WinHttpAddRequestHeaders);
    KESTROVA_WINHTTP_PROC(WinHttpSendRequest);
    KESTROVA_WINHTTP_PROC(WinHttpReceiveResponse);
    KESTROVA_WINHTTP_PROC(WinHttpQueryHeaders);
    KESTROVA_WINHTTP_PROC(WinHttpQueryDataAvailable);
    KESTROVA_WINHTTP_PROC(WinHttpReadData);
    KESTROVA_WINHTTP_PROC(WinHttpQueryOption);
    KESTROVA_WINHTTP_PROC(WinHttpSetOption);
    KESTROVA_WINHTTP_PROC(WinHttpSetTimeouts);
    KESTROVA_WINHTTP_PROC(WinHttpSetStatusCallback);
    KESTROVA_WINHTTP_PROC(WinHttpCloseHandle);
    // Proxy discovery and authentication.
    KESTROVA_WINHTTP_PROC(WinHttpGetIEProxyConfigForCurrentUser);
    KESTROVA_WINHTTP_PROC(WinHttpGetProxyForUrl);
    KESTROVA_WINHTTP_PROC(WinHttpGetDefaultProxyConfiguration);
    KESTROVA_WINHTTP_PROC(WinHttpDetectAutoProxyConfigUrl);
    KESTROVA_WINHTTP_PROC(WinHttpSetCredentials);
    KESTROVA_WINHTTP_PROC(WinHttpQueryAuthSchemes);
    KESTROVA_WINHTTP_PROC(WinHttpCrackUrl);
};

#undef KESTROVA_WINHTTP_PROC

// Bound when the program starts (constant initialisation: no code runs before main).
inline constinit const WinHttpApi winhttpApi{};

}  // namespace kestrova
