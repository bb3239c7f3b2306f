// The shared HTTP client on Windows: WinHTTP, one session for the process.
//
// Calls are asynchronous: the caller waits for each call's completion, the deadline, or a
// cancel, and aborts a pending call by closing its request handle, the documented way. Under
// Wine a read completes inside the call itself, before any wait, and a closed handle wakes
// nothing; so every call is also bounded by WinHTTP time-outs no longer than the time left to
// the deadline, and the deadline is checked before each call. There a cancelled request ends
// at the latest when its current call's time-out passes.
//
// Decompression is our own (zlib) on every Windows version: WINHTTP_OPTION_DECOMPRESSION only
// exists from Windows 8.1 and Wine refuses it. HTTP/2 is asked for and its refusal ignored.
// Redirects are followed here, so every hop passes the address check and the count does not
// depend on WinHTTP's version (Wine counts them differently). WinHTTP reads no proxy
// variables: the proxy is chosen per request from our own reading of them, and when none is
// set, from the current user's Windows proxy settings.
#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/handle_windows.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/system_library_windows.h"
#include "base/text.h"
#include "base/wide_windows.h"
#include "net/http_client.h"
#include "net/http_url.h"
#include "net/winhttp_api_windows.h"

namespace kestrova {

namespace {

constexpr size_t kMaxRedirectBody = 64 << 10;
constexpr long kWsaTimedOut = 10060;  // Wine reports time-outs with this code
// A read asks for a full buffer only when the body has been coming fast enough to fill one
// within this time: under Wine such a read returns only when full, and nothing wakes it.
constexpr std::chrono::microseconds kFullReadWithin = std::chrono::milliseconds(250);
// A large body that comes fast is read this much per call into a buffer of its own, and the
// caller's smaller reads are served from it: under Wine every asynchronous call is handed to
// WinHTTP's thread and back, which at 64 KiB a call cost about a tenth of the rate.
constexpr size_t kReadAhead = 256 << 10;
// The proxy schemes WinHTTP speaks.
constexpr std::string_view kProxySchemes[] = {"http"};
// Windows 10 2004 and later; older systems refuse it. Its value is mstcpip.h's record, which
// needs winsock2.h.
constexpr DWORD kOptionTcpKeepAlive = 152;  // WINHTTP_OPTION_TCP_KEEPALIVE
struct tcp_keepalive {
    ULONG onoff;
    ULONG keepalivetime;
    ULONG keepaliveinterval;
};

// The completion of the pending call of one request, filled by the status callback.
struct AsyncState {
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);   // a call completed
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the request handle is gone
    HANDLE setUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);   // connected, TLS done
    DWORD error = 0;                                              // of the completed call
    DWORD value = 0;                                              // bytes available or read
    ~AsyncState() {
        for (HANDLE h : {done, closed, setUp}) {
            if (h) CloseHandle(h);
        }
    }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* s = reinterpret_cast<AsyncState*>(context);
    if (!s) return;  // the connection handle's notices
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            s->error = 0;
            SetEvent(s->done);
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            s->error = 0;
            s->value = info ? *static_cast<DWORD*>(info) : 0;
            SetEvent(s->done);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            s->error = 0;
            s->value = length;
            SetEvent(s->done);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            s->error = info ? DWORD(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError) : 1;
            SetEvent(s->done);
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            SetEvent(s->closed);
            break;
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
            SetEvent(s->setUp);
            break;
        default:
            break;
    }
}

struct InternetHandle {
    HINTERNET h = nullptr;
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET handle) : h(handle) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() { reset(); }
    void reset(HINTERNET next = nullptr) {
        if (h) winhttpApi.WinHttpCloseHandle(h);
        h = next;
    }
};

// One session per proxy and bypass list ("" for direct connections), made at first use and
// never closed: the process's end closes their connections. Wine ignores a proxy set on a
// request handle, so a request picks its proxy by the session it is opened on.
HINTERNET sessionFor(const std::wstring& proxy, const std::wstring& bypass) {
    static std::mutex mu;
    static std::vector<std::pair<std::wstring, HINTERNET>> sessions;
    const std::wstring key = proxy + L'\n' + bypass;
    std::lock_guard lock(mu);
    for (const auto& [name, h] : sessions) {
        if (name == key) return h;
    }
    HINTERNET h =
        proxy.empty()
            ? winhttpApi.WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
            : winhttpApi.WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                     bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(),
                                     WINHTTP_FLAG_ASYNC);
    if (!h) return h;
    if (winhttpApi.WinHttpSetStatusCallback(h, onStatus,
                                            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                                WINHTTP_CALLBACK_FLAG_HANDLES |
                                                WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        winhttpApi.WinHttpCloseHandle(h);
        return nullptr;
    }
    // Best effort: TLS 1.2 (and 1.3 where known) for Windows 7; HTTP/2 from Windows 10.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!winhttpApi.WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                     sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        winhttpApi.WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                    sizeof protocols);
    }
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    winhttpApi.WinHttpSetOption(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    // Best effort: keep-alive probes where this WinHTTP offers them.
    const ULONG keepMs = ULONG(kHttpKeepAliveInterval.count());
    tcp_keepalive keepAlive{1, keepMs, keepMs};
    winhttpApi.WinHttpSetOption(h, kOptionTcpKeepAlive, &keepAlive, sizeof keepAlive);
    sessions.emplace_back(key, h);
    return h;
}

std::string winhttpErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    if (text.empty()) return systemErrorText(long(code));
    return fromWide(text);
}

bool isTimeoutCode(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == kWsaTimedOut;
}

DWORD msClamp(std::chrono::milliseconds ms) {
    return DWORD(std::clamp<long long>(ms.count(), 1, 0x7fffffff));
}

// The true version: GetVersionExW reports 6.2 to a program whose manifest does not name the
// newer systems.
std::pair<unsigned, unsigned> windowsVersion() {
    static constinit const LazyProc<LONG(WINAPI*)(OSVERSIONINFOW*)> rtlGetVersion{L"ntdll.dll",
                                                                                  "RtlGetVersion"};
    static const std::pair<unsigned, unsigned> version = [] {
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        const auto fn = rtlGetVersion.resolve();
        if (!fn || fn(&info) != 0) return std::pair<unsigned, unsigned>(10, 0);
        return std::pair<unsigned, unsigned>(info.dwMajorVersion, info.dwMinorVersion);
    }();
    return version;
}

// WinHTTP's text for `code`, with what an old Windows lacks when an HTTPS handshake failed.
std::string failureText(DWORD code, bool https) {
    std::string text = winhttpErrorText(code);
    if (!https) return text;
    auto [major, minor] = windowsVersion();
    std::string note = oldWindowsTlsNote(long(code), major, minor);
    return note.empty() ? text : text + " (" + note + ")";
}

// The current user's Windows proxy settings for `url`, as WinHTTP's proxy and bypass lists;
// an empty proxy for a direct connection. A configuration script, or automatic detection
// when the user has it switched on, is asked under `limit`; the fixed proxy is the fallback.
struct SystemProxy {
    std::wstring proxy;
    std::wstring bypass;
};
// A text WinHTTP allocated, taken and freed.
std::wstring take(LPWSTR& s) {
    std::wstring out = s ? s : L"";
    if (s) GlobalFree(s);
    s = nullptr;
    return out;
}

// A configuration script's or automatic detection's answer, asked on a thread of its own.
struct ScriptLookup {
    std::wstring url;
    std::wstring script;
    bool autoDetect = false;
    int ms = 0;
    std::optional<SystemProxy> found;  // written before `done` is set
    UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

std::optional<SystemProxy> lookUpScript(const ScriptLookup& l) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!l.script.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = l.script.c_str();
    }
    if (l.autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    // A synchronous session of its own: the script is fetched and run inside the call.
    InternetHandle session(winhttpApi.WinHttpOpen(
        nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return std::nullopt;
    winhttpApi.WinHttpSetTimeouts(session.h, l.ms, l.ms, l.ms, l.ms);
    WINHTTP_PROXY_INFO info{};
    if (!winhttpApi.WinHttpGetProxyForUrl(session.h, l.url.c_str(), &options, &info)) {
        return std::nullopt;
    }
    SystemProxy out{take(info.lpszProxy), take(info.lpszProxyBypass)};
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) out = {};
    return out;
}

SystemProxy systemProxyFor(const std::wstring& url, std::chrono::milliseconds limit) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!winhttpApi.WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
    const std::wstring script = take(ie.lpszAutoConfigUrl);
    SystemProxy fixed{take(ie.lpszProxy), take(ie.lpszProxyBypass)};
    if (script.empty() && !ie.fAutoDetect) return fixed;

    // The session's time-outs need not bound the script's fetch (Wine fetches it on a session
    // of its own, and a server that accepts and never answers holds the call for good): so the
    // call runs on a thread of its own, waited for up to the limit, and is left to end alone.
    auto lookup = std::make_shared<ScriptLookup>();
    lookup->url = url;
    lookup->script = script;
    lookup->autoDetect = ie.fAutoDetect;
    lookup->ms = int(msClamp(limit));
    if (!lookup->done.valid()) return fixed;
    try {
        std::thread([lookup] {
            lookup->found = lookUpScript(*lookup);
            SetEvent(lookup->done.get());
        }).detach();
    } catch (const std::system_error&) {
        return fixed;
    }
    if (WaitForSingleObject(lookup->done.get(), msClamp(limit)) != WAIT_OBJECT_0) return fixed;
    return lookup->found ? *lookup->found : fixed;
}

// The Windows proxy for a scheme, host and port, asked once per process. With automatic
// detection on a network that has no detection server, each request would otherwise wait out
// the limit again (the update check, the probe and every range). A request waits while
// another asks for the same.
SystemProxy cachedSystemProxy(const ParsedUrl& url, std::chrono::milliseconds limit) {
    static std::mutex mu;
    static auto& known = *new std::map<std::string, SystemProxy>;  // never destroyed
    const std::string origin = url.scheme + "://" + url.host + ":" + std::to_string(url.port);
    std::lock_guard lock(mu);
    if (auto it = known.find(origin); it != known.end()) return it->second;
    SystemProxy found = systemProxyFor(toWide(formatUrl(url)).value_or(L""), limit);
    known.emplace(origin, found);
    return found;
}

}  // namespace

struct HttpBody {
    Deadline* deadline = nullptr;
    std::uint64_t waker = 0;
    std::string method;
    std::string url;
    AsyncState* async = new AsyncState;
    HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by the deadline
    InternetHandle connect;
    HINTERNET request = nullptr;
    bool ended = false;
    std::int64_t announced = -1;  // Content-Length, for the raw body
    std::int64_t received = 0;
    std::chrono::steady_clock::time_point firstRead{};  // of the raw body, for its rate
    std::unique_ptr<char[]> ahead;                      // kReadAhead bytes, made when first used
    size_t aheadPos = 0, aheadEnd = 0;                  // its bytes not yet given out
    std::optional<Error> failed;

    // Our own gzip decoding.
    bool gzip = false;
    bool zInit = false;
    bool zEnded = false;
    z_stream zs{};
    std::string raw;  // compressed bytes not yet inflated

    // Closes the request handle and waits until the callback is done with it.
    void closeRequest() {
        if (!request) return;
        winhttpApi.WinHttpCloseHandle(request);
        request = nullptr;
        if (WaitForSingleObject(async->closed, 10'000) == WAIT_OBJECT_0) {
            ResetEvent(async->closed);
        } else {
            // The callback may still come: its state is left to it.
            async = new AsyncState;
        }
    }

    ~HttpBody() {
        if (deadline && waker) deadline->removeWaker(waker);
        if (zInit) inflateEnd(&zs);
        closeRequest();
        connect.reset();
        delete async;
        if (cancelled) CloseHandle(cancelled);
    }
};

void HttpBodyCloser::operator()(HttpBody* body) const noexcept {
    delete body;
}

namespace {

Error requestError(const HttpBody& b, const std::string& text, ErrorKind kind = ErrorKind::Other,
                   long code = 0) {
    return makeError(strfmt("%s %s: %s", b.method.c_str(), b.url.c_str(), text.c_str()), kind,
                     code);
}

// The failure of a WinHTTP call: the deadline's error when it has passed or was cancelled
// (the call was ended by the time-out bound to it), else WinHTTP's own.
Error callError(const HttpBody& b, DWORD code) {
    if (auto st = b.deadline->check(); !st) {
        return requestError(b, st.error().message, st.error().kind, long(code));
    }
    return requestError(b, failureText(code, b.url.starts_with("https:")),
                        isTimeoutCode(code) ? ErrorKind::Timeout : ErrorKind::Other, long(code));
}

// Bounds the next call by the time left, and by `limit` where it is tighter.
void boundWaits(HttpBody& b, std::chrono::milliseconds limit) {
    DWORD ms = msClamp(std::min(b.deadline->remaining(), limit));
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
}

// Waits for the completion of the call just started, the deadline or a cancel; a call still
// pending at the deadline or after a cancel is aborted by closing its handle. With `setUp`,
// the connection (name lookup, connect, TLS handshake) must be ready within that time.
Status await(HttpBody& b, BOOL started,
             std::optional<std::chrono::milliseconds> setUp = std::nullopt) {
    if (!started) return std::unexpected(callError(b, GetLastError()));
    HANDLE events[2] = {b.async->done, b.cancelled};
    DWORD w = WAIT_TIMEOUT;
    if (setUp && *setUp < b.deadline->remaining()) {
        HANDLE first[3] = {b.async->done, b.cancelled, b.async->setUp};
        w = WaitForMultipleObjects(3, first, FALSE, msClamp(*setUp));
        if (w == WAIT_TIMEOUT) {
            b.closeRequest();
            return std::unexpected(
                requestError(b, "connection set-up timed out", ErrorKind::Timeout));
        }
        if (w == WAIT_OBJECT_0 + 2) w = WAIT_TIMEOUT;  // set up: wait on for the completion
    }
    if (w == WAIT_TIMEOUT) {
        w = WaitForMultipleObjects(2, events, FALSE, msClamp(b.deadline->remaining()));
    }
    if (w == WAIT_OBJECT_0) {
        if (b.async->error) return std::unexpected(callError(b, b.async->error));
        return {};
    }
    b.closeRequest();
    Status st = b.deadline->check();
    if (st)
        return std::unexpected(requestError(b, "request deadline exceeded", ErrorKind::Timeout));
    return std::unexpected(requestError(b, st.error().message, st.error().kind));
}

// Readies the completion signal for the next call.
void prepare(HttpBody& b) {
    ResetEvent(b.async->done);
    ResetEvent(b.async->setUp);
    b.async->error = 0;
    b.async->value = 0;
}

std::optional<std::wstring> queryText(HINTERNET request, DWORD what) {
    DWORD size = 0;
    winhttpApi.WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                                   WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!winhttpApi.WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                                        &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

HttpHeaders parseRawHeaders(const std::string& raw) {
    HttpHeaders out;
    size_t pos = raw.find("\r\n");  // the status line comes first
    while (pos != std::string::npos && pos + 2 < raw.size()) {
        size_t start = pos + 2;
        size_t end = raw.find("\r\n", start);
        std::string line = raw.substr(start, end == std::string::npos ? end : end - start);
        pos = end;
        size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        size_t v = line.find_first_not_of(" \t", colon + 1);
        std::string value = v == std::string::npos ? "" : line.substr(v);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        out.push_back({line.substr(0, colon), value});
    }
    return out;
}

// The body has no more bytes. WinHTTP (Wine's at least) takes a connection closed early for
// the end of the body, so a body shorter than announced is an error here.
Result<size_t> endOfBody(HttpBody& b) {
    b.ended = true;
    if (b.announced >= 0 && b.received < b.announced) {
        return std::unexpected(
            requestError(b, strfmt("transfer closed with %lld bytes remaining to read",
                                   static_cast<long long>(b.announced - b.received))));
    }
    return 0;
}

// Whether a read of `full` bytes may wait for all of them: the announced length still holds
// them, and the body has already delivered as many at a rate that fills them within
// kFullReadWithin.
bool fillsQuickly(const HttpBody& b, std::int64_t full) {
    if (b.announced - b.received < full || b.received < full) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - b.firstRead);
    return b.received * kFullReadWithin.count() >= full * elapsed.count();
}

// One read from WinHTTP. While the announced length still holds at least a full buffer and the
// body comes fast, the read asks for a full buffer at once: such a read ends when the buffer
// is full, which that body will soon do. Otherwise (a slow body, the tail of a body, or no
// length) it waits for some bytes to be available and takes no more than that, since under
// Wine a read returns only once its buffer is full or the body has ended, and a closed handle
// does not wake it: a reader that stops at the end of a complete answer must get the bytes
// that have come, and a cancelled trickle must end at its next bytes, not 64 KiB later. (Wine
// answers the query with what has arrived so far, so querying first cost two waits per few
// KiB of a fast body.)
Result<size_t> readCall(HttpBody& b, char* out, size_t size) {
    if (b.ended) return 0;
    if (auto st = b.deadline->check(); !st) {
        return std::unexpected(requestError(b, st.error().message, st.error().kind));
    }
    if (!b.request) return std::unexpected(requestError(b, "request closed"));
    boundWaits(b, std::chrono::milliseconds::max());
    if (b.firstRead == std::chrono::steady_clock::time_point{}) {
        b.firstRead = std::chrono::steady_clock::now();
    }
    DWORD want = 0;
    const size_t full = std::min<size_t>(size, 1u << 30);
    if (full > 0 && fillsQuickly(b, std::int64_t(full))) {
        want = DWORD(full);
    } else {
        prepare(b);
        if (auto st = await(b, winhttpApi.WinHttpQueryDataAvailable(b.request, nullptr)); !st) {
            return std::unexpected(st.error());
        }
        DWORD available = b.async->value;
        if (available == 0) return endOfBody(b);
        want = DWORD(std::min<size_t>(size, available));
    }
    prepare(b);
    if (auto st = await(b, winhttpApi.WinHttpReadData(b.request, out, want, nullptr)); !st) {
        return std::unexpected(st.error());
    }
    DWORD got = b.async->value;
    b.received += got;
    if (got == 0) return endOfBody(b);
    return size_t(got);
}

// Reads raw body bytes, a large fast body kReadAhead bytes per call.
Result<size_t> readRaw(HttpBody& b, char* out, size_t size) {
    if (b.aheadPos == b.aheadEnd && size < kReadAhead && !b.ended &&
        fillsQuickly(b, std::int64_t(kReadAhead))) {
        if (!b.ahead) b.ahead = std::make_unique<char[]>(kReadAhead);
        auto n = readCall(b, b.ahead.get(), kReadAhead);
        if (!n) return n;
        b.aheadPos = 0;
        b.aheadEnd = *n;
    }
    if (b.aheadPos < b.aheadEnd) {
        const size_t n = std::min(size, b.aheadEnd - b.aheadPos);
        std::memcpy(out, b.ahead.get() + b.aheadPos, n);
        b.aheadPos += n;
        return n;
    }
    return readCall(b, out, size);
}

struct Head {
    int status = 0;
    std::string statusText;
    HttpHeaders headers;
    int httpVersion = 11;
};

// One exchange: opens the request on `url`, sends it and waits for the head.
Result<Head> exchange(HttpBody& b, const HttpRequest& req, const HttpClientSettings& settings,
                      const ParsedUrl& url, const std::string& referer) {
    b.closeRequest();
    b.connect.reset();
    b.ended = false;
    b.announced = -1;
    b.received = 0;
    b.firstRead = {};
    b.aheadPos = b.aheadEnd = 0;
    auto host = toWide(url.host);
    auto target = toWide(url.target);
    auto method = toWide(req.method);
    if (!host || !target || !method) {
        return std::unexpected(requestError(b, "address is not valid UTF-8", ErrorKind::Invalid));
    }
    const ProxyConfig& proxies = settings.proxy ? *settings.proxy : processProxyConfig();
    Result<ProxyChoice> proxy = chooseProxy(proxies, url, kProxySchemes);
    if (!proxy) return std::unexpected(requestError(b, proxy.error().message, ErrorKind::Invalid));
    SystemProxy route;
    if (!proxy->host.empty()) {
        std::string host =
            proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host;
        route.proxy = toWide(host + ":" + std::to_string(proxy->port)).value_or(L"");
    } else if (proxies.httpsProxy.empty() && proxies.httpProxy.empty() &&
               !isLoopbackHost(url.host)) {
        // No proxy variable at all: the proxy the user has set in Windows.
        route = cachedSystemProxy(url, std::min(b.deadline->remaining(), settings.connectTimeout));
    }
    HINTERNET session = sessionFor(route.proxy, route.bypass);
    if (!session) return std::unexpected(callError(b, GetLastError()));
    b.connect.reset(winhttpApi.WinHttpConnect(session, host->c_str(), INTERNET_PORT(url.port), 0));
    if (!b.connect.h) return std::unexpected(callError(b, GetLastError()));
    DWORD flags = url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
    b.request =
        winhttpApi.WinHttpOpenRequest(b.connect.h, method->c_str(), target->c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!b.request) return std::unexpected(callError(b, GetLastError()));
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(b.async);
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_DISABLE_FEATURE, &disable,
                                sizeof disable);

    if (!proxy->user.empty()) {
        // Basic credentials, sent with the first request rather than after a 407.
        auto user = toWide(proxy->user), password = toWide(proxy->password);
        if (!user || !password) {
            return std::unexpected(
                requestError(b, "proxy credentials are not valid UTF-8", ErrorKind::Invalid));
        }
        winhttpApi.WinHttpSetCredentials(b.request, WINHTTP_AUTH_TARGET_PROXY,
                                         WINHTTP_AUTH_SCHEME_BASIC, user->c_str(),
                                         password->c_str(), nullptr);
    }

    // Name lookup and connection each under the connect time-out (WinHTTP times them apart);
    // together with the TLS handshake they are bounded below by the set-up limit.
    const auto connectLimit = std::min(b.deadline->remaining(), settings.connectTimeout);
    DWORD connectMs = msClamp(connectLimit);
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_RESOLVE_TIMEOUT, &connectMs,
                                sizeof connectMs);
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_CONNECT_TIMEOUT, &connectMs,
                                sizeof connectMs);

    std::string headers;
    for (const auto& h : req.headers) headers += h.name + ": " + h.value + "\r\n";
    if (!referer.empty() && !findHeader(req.headers, "Referer")) {
        headers += "Referer: " + referer + "\r\n";
    }
    if (!findHeader(req.headers, "Accept-Encoding")) headers += "Accept-Encoding: gzip\r\n";
    auto wideHeaders = toWide(headers);
    if (!wideHeaders) {
        return std::unexpected(requestError(b, "header is not valid UTF-8", ErrorKind::Invalid));
    }
    if (!wideHeaders->empty() && !winhttpApi.WinHttpAddRequestHeaders(
                                     b.request, wideHeaders->c_str(), DWORD(wideHeaders->size()),
                                     WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return std::unexpected(callError(b, GetLastError()));
    }

    if (auto st = b.deadline->check(); !st) {
        return std::unexpected(requestError(b, st.error().message, st.error().kind));
    }
    // Wine takes the receive time-out in force when the request is sent for the whole wait
    // for the head, so the head's limit is set already here.
    boundWaits(b, settings.responseHeadTimeout);
    prepare(b);
    if (auto st = await(b,
                        winhttpApi.WinHttpSendRequest(b.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                      WINHTTP_NO_REQUEST_DATA, 0, 0, context),
                        settings.connectTimeout + settings.tlsHandshakeTimeout);
        !st) {
        return std::unexpected(st.error());
    }
    if (auto st = b.deadline->check(); !st) {
        return std::unexpected(requestError(b, st.error().message, st.error().kind));
    }
    boundWaits(b, settings.responseHeadTimeout);
    prepare(b);
    if (auto st = await(b, winhttpApi.WinHttpReceiveResponse(b.request, nullptr)); !st) {
        const Error& e = st.error();
        if (isTimeoutCode(DWORD(e.code)) && b.deadline->check()) {
            return std::unexpected(
                requestError(b, "timeout awaiting response headers", ErrorKind::Timeout, e.code));
        }
        return std::unexpected(e);
    }

    Head head;
    DWORD status = 0, size = sizeof status;
    winhttpApi.WinHttpQueryHeaders(b.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                   WINHTTP_NO_HEADER_INDEX);
    head.status = int(status);
    if (auto text = queryText(b.request, WINHTTP_QUERY_STATUS_TEXT)) {
        head.statusText = fromWide(*text);
    }
    if (auto raw = queryText(b.request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
        head.headers = parseRawHeaders(fromWide(*raw));
    }
    if (auto version = queryText(b.request, WINHTTP_QUERY_VERSION)) {
        head.httpVersion = *version == L"HTTP/1.0" ? 10 : 11;
    }
    if (req.method != "HEAD" && head.status != 204 && head.status != 304) {
        if (auto len = findHeader(head.headers, "Content-Length")) {
            char* end = nullptr;
            long long v = std::strtoll(len->c_str(), &end, 10);
            if (!len->empty() && end && *end == 0 && v >= 0) b.announced = v;
        }
    }
    DWORD used = 0;
    size = sizeof used;
    if (winhttpApi.WinHttpQueryOption(b.request, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
        (used & WINHTTP_PROTOCOL_FLAG_HTTP2)) {
        head.httpVersion = 20;
    }
    return head;
}

}  // namespace

Result<HttpResponse> httpSend(const HttpRequest& request, Deadline& deadline) {
    auto parsed = checkRequestUrl(request.url);
    if (!parsed) return std::unexpected(parsed.error());
    const HttpClientSettings settings = httpClientSettings();

    std::unique_ptr<HttpBody, HttpBodyCloser> body(new HttpBody);
    HttpBody& b = *body;
    b.deadline = &deadline;
    b.method = request.method;
    b.url = request.url;
    HANDLE cancelled = b.cancelled;
    b.waker = deadline.addWaker([cancelled] { SetEvent(cancelled); });

    std::string referer;
    Head head;
    for (int redirects = 0;; ++redirects) {
        auto got = exchange(b, request, settings, *parsed, referer);
        if (!got) return std::unexpected(got.error());
        head = std::move(*got);
        std::optional<std::string> location = findHeader(head.headers, "Location");
        if (!isRedirectStatus(head.status) || !location) break;
        if (redirects == kHttpMaxRedirects) {
            return std::unexpected(
                requestError(b, strfmt("stopped after %d redirects", kHttpMaxRedirects + 1)));
        }
        auto next = resolveRedirect(b.url, *location);
        if (!next) {
            return std::unexpected(
                requestError(b, "redirect: " + next.error().message, ErrorKind::Invalid));
        }
        auto nextParsed = checkRequestUrl(*next);
        if (!nextParsed) {
            return std::unexpected(
                requestError(b, "redirect: " + nextParsed.error().message, ErrorKind::Invalid));
        }
        // Read a small redirect body away so that its connection can serve the next hop.
        char sink[4096];
        for (size_t total = 0; total <= kMaxRedirectBody;) {
            auto n = readRaw(b, sink, sizeof sink);
            if (!n || *n == 0) break;
            total += *n;
        }
        referer = parsed->scheme == "https" && nextParsed->scheme == "http" ? "" : b.url;
        b.url = *next;
        parsed = nextParsed;
    }

    HttpResponse resp;
    resp.statusCode = head.status;
    resp.statusText =
        head.statusText.empty() ? std::string(standardStatusText(head.status)) : head.statusText;
    resp.headers = std::move(head.headers);
    resp.url = b.url;
    resp.httpVersion = head.httpVersion;
    resp.contentLength = announcedLength(resp.headers);
    std::optional<std::string> encoding = findHeader(resp.headers, "Content-Encoding");
    if (!findHeader(request.headers, "Accept-Encoding") && encoding &&
        (equalFoldAscii(*encoding, "gzip") || equalFoldAscii(*encoding, "x-gzip")) &&
        request.method != "HEAD") {
        b.gzip = true;
        if (inflateInit2(&b.zs, 16 + MAX_WBITS) != Z_OK) {
            return std::unexpected(requestError(b, "cannot start gzip decoding"));
        }
        b.zInit = true;
        markBodyDecoded(resp);
    }
    resp.body = std::move(body);
    return resp;
}

Result<size_t> HttpResponse::read(std::span<char> out) {
    if (!body || out.empty()) return 0;
    HttpBody& b = *body;
    if (b.failed) return std::unexpected(*b.failed);
    if (auto st = b.deadline->check(); !st) {
        b.failed = requestError(b, st.error().message, st.error().kind);
        return std::unexpected(*b.failed);
    }
    if (!b.gzip) {
        auto n = readRaw(b, out.data(), out.size());
        if (!n) b.failed = n.error();
        return n;
    }
    // gzip: inflate until some output is made or the stream ends.
    for (;;) {
        if (b.zEnded) return 0;
        if (b.zs.avail_in == 0) {
            b.raw.resize(16384);
            auto n = readRaw(b, b.raw.data(), b.raw.size());
            if (!n) {
                b.failed = n.error();
                return std::unexpected(*b.failed);
            }
            if (*n == 0) {
                b.failed = requestError(b, "unexpected end of gzip body");
                return std::unexpected(*b.failed);
            }
            b.zs.next_in = reinterpret_cast<Bytef*>(b.raw.data());
            b.zs.avail_in = uInt(*n);
        }
        b.zs.next_out = reinterpret_cast<Bytef*>(out.data());
        b.zs.avail_out = uInt(std::min<size_t>(out.size(), 1 << 30));
        int rc = inflate(&b.zs, Z_NO_FLUSH);
        size_t produced = out.size() - b.zs.avail_out;
        if (rc == Z_STREAM_END) {
            b.zEnded = true;  // anything after the gzip member is not read
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            b.failed = requestError(b, std::string("gzip: ") + (b.zs.msg ? b.zs.msg : "bad data"));
            return std::unexpected(*b.failed);
        }
        if (produced > 0) return produced;
    }
}

}  // namespace kestrova
