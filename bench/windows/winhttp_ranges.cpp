// The yardstick for the product's WinHTTP download: the plainest client there is. It fetches
// URL as N byte ranges of a file of SIZE bytes, each on its own thread with its own synchronous
// session, reading READ bytes per WinHttpReadData call and keeping nothing. It prints the
// bytes read, the wall time and the combined rate.
//   winhttp_ranges.exe URL SIZE [N=4] [READ=65536]
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Range {
    long long start = 0, end = 0, got = 0;
    bool ok = false;
};

void fetch(const URL_COMPONENTS& url, const std::wstring& host, const std::wstring& path,
           Range& r, DWORD readSize) {
    HINTERNET session = WinHttpOpen(L"winhttp_ranges", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connect = WinHttpConnect(session, host.c_str(), url.nPort, 0);
    HINTERNET request = WinHttpOpenRequest(connect, L"GET", path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           url.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    std::wstring range = L"Range: bytes=" + std::to_wstring(r.start) + L"-" + std::to_wstring(r.end);
    std::vector<char> buffer(readSize);
    if (request && WinHttpSendRequest(request, range.c_str(), DWORD(-1), nullptr, 0, 0, 0) &&
        WinHttpReceiveResponse(request, nullptr)) {
        DWORD n = 0;
        while (WinHttpReadData(request, buffer.data(), readSize, &n) && n > 0) r.got += n;
        r.ok = r.got == r.end - r.start + 1;
    }
    for (HINTERNET h : {request, connect, session}) {
        if (h) WinHttpCloseHandle(h);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: winhttp_ranges URL SIZE [N] [READ]\n");
        return 2;
    }
    long long size = std::wcstoll(argv[2], nullptr, 10);
    int n = argc > 3 ? _wtoi(argv[3]) : 4;
    DWORD readSize = argc > 4 ? DWORD(_wtoi(argv[4])) : 65536;
    URL_COMPONENTS url{};
    url.dwStructSize = sizeof url;
    wchar_t host[256], path[2048];
    url.lpszHostName = host;
    url.dwHostNameLength = 256;
    url.lpszUrlPath = path;
    url.dwUrlPathLength = 2048;
    if (!WinHttpCrackUrl(argv[1], 0, 0, &url)) {
        std::fprintf(stderr, "bad URL\n");
        return 2;
    }
    std::vector<Range> ranges(n);
    long long part = size / n;
    for (int i = 0; i < n; ++i) {
        ranges[i].start = i * part;
        ranges[i].end = i == n - 1 ? size - 1 : (i + 1) * part - 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& r : ranges) threads.emplace_back(fetch, std::cref(url), host, path, std::ref(r), readSize);
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long long total = 0;
    bool ok = true;
    for (auto& r : ranges) {
        total += r.got;
        ok = ok && r.ok;
    }
    std::printf("%lld bytes in %.3f s: %.1f MB/s%s\n", total, secs, total / secs / 1e6,
                ok ? "" : " (INCOMPLETE)");
    return ok ? 0 : 1;
}
