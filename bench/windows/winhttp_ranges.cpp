// The yardstick for the product's WinHTTP download: the plainest client there is. It fetches
// URL as N byte ranges of a file of SIZE bytes, each on its own thread with its own synchronous
// session, reading READ bytes per WinHttpReadData call and keeping nothing. It prints the
// bytes read, the wall time and the combined rate.
//   winhttp_ranges.exe URL SIZE [N=4] [READ=65536] [SWITCHES]
// SWITCHES, comma-separated, each adds one thing the product does, to tell their costs apart:
//   async     an asynchronous session: each call completes through the status callback, which
//             sets an event the range's thread waits for
//   timeouts  the three time-out options set before every read
//   shared    one session for all ranges (the product opens one per process)
//   write=F   each buffer written to file F at its offset (F is made SIZE bytes long first)
//   pieces=P  with write=F, each buffer written P bytes per call (the product writes 64 KiB)
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Switches {
    bool async = false, timeouts = false, shared = false;
    std::wstring file;
    DWORD pieces = 0;
};

struct Range {
    long long start = 0, end = 0, got = 0;
    bool ok = false;
};

// One request's completion, for the asynchronous mode.
struct Completion {
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD error = 0, value = 0;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* c = reinterpret_cast<Completion*>(context);
    if (!c) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            c->error = 0;
            SetEvent(c->done);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            c->error = 0;
            c->value = length;
            SetEvent(c->done);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            c->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            SetEvent(c->done);
            break;
        default:
            break;
    }
}

HINTERNET openSession(bool async) {
    HINTERNET session =
        WinHttpOpen(L"winhttp_ranges", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, async ? WINHTTP_FLAG_ASYNC : 0);
    if (session && async) {
        WinHttpSetStatusCallback(session, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0);
    }
    return session;
}

// Calls made synchronously return their result; asynchronous ones wait for the callback.
bool finish(const Switches& s, Completion& c, BOOL started) {
    if (!started) return false;
    if (!s.async) return true;
    WaitForSingleObject(c.done, INFINITE);
    return c.error == 0;
}

void fetch(const URL_COMPONENTS& url, const std::wstring& host, const std::wstring& path, Range& r,
           DWORD readSize, const Switches& s, HINTERNET shared, HANDLE file) {
    HINTERNET session = shared ? nullptr : openSession(s.async);
    HINTERNET connect = WinHttpConnect(shared ? shared : session, host.c_str(), url.nPort, 0);
    HINTERNET request = WinHttpOpenRequest(
        connect, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        url.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    // Never freed: closing notices may still name it after the handles are closed.
    Completion& c = *new Completion;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&c);
    std::wstring range =
        L"Range: bytes=" + std::to_wstring(r.start) + L"-" + std::to_wstring(r.end);
    std::vector<char> buffer(readSize);
    if (request &&
        finish(s, c,
               WinHttpSendRequest(request, range.c_str(), DWORD(-1), nullptr, 0, 0, context)) &&
        finish(s, c, WinHttpReceiveResponse(request, nullptr))) {
        for (;;) {
            if (s.timeouts) {
                DWORD ms = 30000;
                WinHttpSetOption(request, WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
                WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
                WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
            }
            DWORD n = 0;
            if (!finish(
                    s, c,
                    WinHttpReadData(request, buffer.data(), readSize, s.async ? nullptr : &n))) {
                break;
            }
            if (s.async) n = c.value;
            if (n == 0) break;
            bool written = true;
            for (DWORD done = 0; file && done < n && written;) {
                const DWORD piece = s.pieces ? std::min(s.pieces, n - done) : n - done;
                OVERLAPPED at{};
                const long long offset = r.start + r.got + done;
                at.Offset = DWORD(offset);
                at.OffsetHigh = DWORD(offset >> 32);
                DWORD put = 0;
                written = WriteFile(file, buffer.data() + done, piece, &put, &at) && put == piece;
                done += piece;
            }
            if (!written) break;
            r.got += n;
        }
        r.ok = r.got == r.end - r.start + 1;
    }
    for (HINTERNET h : {request, connect, session}) {
        if (h) WinHttpCloseHandle(h);
    }
}

Switches parseSwitches(const std::wstring& text) {
    Switches s;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(L',', pos);
        if (comma == std::wstring::npos) comma = text.size();
        std::wstring item = text.substr(pos, comma - pos);
        if (item == L"async") s.async = true;
        if (item == L"timeouts") s.timeouts = true;
        if (item == L"shared") s.shared = true;
        if (item.starts_with(L"write=")) s.file = item.substr(6);
        if (item.starts_with(L"pieces="))
            s.pieces = DWORD(std::wcstoul(item.c_str() + 7, nullptr, 10));
        pos = comma + 1;
    }
    return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: winhttp_ranges URL SIZE [N] [READ] [SWITCHES]\n");
        return 2;
    }
    long long size = std::wcstoll(argv[2], nullptr, 10);
    int n = argc > 3 ? _wtoi(argv[3]) : 4;
    DWORD readSize = argc > 4 ? DWORD(_wtoi(argv[4])) : 65536;
    const Switches s = parseSwitches(argc > 5 ? argv[5] : L"");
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
    HANDLE file = nullptr;
    if (!s.file.empty()) {
        file = CreateFileW(s.file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER length{};
        length.QuadPart = size;
        if (file == INVALID_HANDLE_VALUE || !SetFilePointerEx(file, length, nullptr, FILE_BEGIN) ||
            !SetEndOfFile(file)) {
            std::fprintf(stderr, "cannot make the file\n");
            return 2;
        }
    }
    HINTERNET shared = s.shared ? openSession(s.async) : nullptr;
    std::vector<Range> ranges(n);
    long long part = size / n;
    for (int i = 0; i < n; ++i) {
        ranges[i].start = i * part;
        ranges[i].end = i == n - 1 ? size - 1 : (i + 1) * part - 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& r : ranges) {
        threads.emplace_back(fetch, std::cref(url), host, path, std::ref(r), readSize, std::cref(s),
                             shared, file);
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (shared) WinHttpCloseHandle(shared);
    if (file) CloseHandle(file);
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
