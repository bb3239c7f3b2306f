// The shared HTTP client on Windows: WinHTTP, one session for the process.
//
// Calls are asynchronous: the caller waits for each call's completion, the deadline, or a
// cancel, and aborts a pending call by closing its request handle, the documented way. Under
// Wine a read completes inside the call itself, before any wait, and a closed handle wakes
// nothing; so every call is also bounded by WinHTTP time-outs no longer than the time left to
// the deadline, and the deadline is checked before each call. There a cancelled request ends
// at the latest when its current call's time-out passes.
//
// WinHTTP decodes nothing (WINHTTP_OPTION_DECOMPRESSION only exists from Windows 8.1 and
// Wine refuses it) and follows no redirect: the client above does both, so every hop passes
// the address check and the count does not depend on WinHTTP's version (Wine counts them
// differently). HTTP/2 is asked for and its refusal ignored. TLS 1.2 is asked for when a
// session is made (Windows 7 and 8.0 grant it to a program that asks; Vista cannot); a failed
// handshake (ERROR_WINHTTP_SECURE_FAILURE) says what to check, and every HTTPS failure of a
// session that was refused TLS 1.2 says so. WinHTTP reads no proxy variables: the proxy is chosen
// per request from our own reading of them, and when none is set, from the current user's Windows
// proxy settings.
#include <windows.h>
#include <winhttp.h>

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
#include "net/http_backend.h"
#include "net/http_client.h"
#include "net/http_url.h"
#include "net/winhttp_api_windows.h"

namespace kestrova {

namespace {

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
    UniqueHandle done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};   // a call completed
    UniqueHandle closed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // the request handle is gone
    UniqueHandle setUp{CreateEventW(nullptr, TRUE, FALSE, nullptr)};   // connected, TLS done
    DWORD error = 0;                                                   // of the completed call
    DWORD value = 0;                                                   // bytes available or read
    bool valid() const { return done.valid() && closed.valid() && setUp.valid(); }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* s = reinterpret_cast<AsyncState*>(context);
    if (!s) return;  // the connection handle's notices
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            s->error = 0;
            SetEvent(s->done.get());
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            s->error = 0;
            s->value = info ? *static_cast<DWORD*>(info) : 0;
            SetEvent(s->done.get());
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            s->error = 0;
            s->value = length;
            SetEvent(s->done.get());
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            s->error = info ? DWORD(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError) : 1;
            SetEvent(s->done.get());
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            SetEvent(s->closed.get());
            break;
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
            SetEvent(s->setUp.get());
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
struct Session {
    HINTERNET handle = nullptr;
    bool tls12 = false;  // TLS 1.2 was granted when the session was made
};
Session sessionFor(const std::wstring& proxy, const std::wstring& bypass) {
    static std::mutex mu;
    static std::vector<std::pair<std::wstring, Session>> sessions;
    const std::wstring key = proxy + L'\n' + bypass;
    std::lock_guard lock(mu);
    for (const auto& [name, session] : sessions) {
        if (name == key) return session;
    }
    HINTERNET h =
        proxy.empty()
            ? winhttpApi.WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
            : winhttpApi.WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                     bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(),
                                     WINHTTP_FLAG_ASYNC);
    if (!h) return {};
    if (winhttpApi.WinHttpSetStatusCallback(h, onStatus,
                                            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                                WINHTTP_CALLBACK_FLAG_HANDLES |
                                                WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        winhttpApi.WinHttpCloseHandle(h);
        return {};
    }
    // Windows 7 and 8.0 offer SSL 3 and TLS 1.0 unless a program asks for TLS 1.2, which they
    // grant; the answer is kept for the errors of this session's requests.
    const unsigned long granted = askSecureProtocols([h](unsigned long protocols) {
        DWORD value = DWORD(protocols);
        return winhttpApi.WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &value,
                                           sizeof value) != FALSE;
    });
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    winhttpApi.WinHttpSetOption(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    // Best effort: keep-alive probes where this WinHTTP offers them.
    const ULONG keepMs = ULONG(kHttpKeepAliveInterval.count());
    tcp_keepalive keepAlive{1, keepMs, keepMs};
    winhttpApi.WinHttpSetOption(h, kOptionTcpKeepAlive, &keepAlive, sizeof keepAlive);
    const Session session{h, (granted & kSecureProtocolTls12) != 0};
    sessions.emplace_back(key, session);
    return session;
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

// WinHTTP's text for `code`, with what to check when an HTTPS handshake failed or the session
// was refused TLS 1.2.
std::string failureText(DWORD code, bool https, bool tls12) {
    std::string text = winhttpErrorText(code);
    const SystemVersion& windows = systemVersion();
    std::string note = tlsFailureNote(long(code), tls12, https, windows.major, windows.minor);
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

struct HttpTransfer {
    Deadline* deadline = nullptr;
    HttpClientSettings settings;
    std::uint64_t waker = 0;
    std::unique_ptr<AsyncState> async = std::make_unique<AsyncState>();
    UniqueHandle cancelled{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set by the deadline
    InternetHandle connect;
    HINTERNET request = nullptr;
    bool https = false;  // the hop under way
    bool tls12 = true;   // its session was granted TLS 1.2
    bool ended = false;
    std::int64_t announced = -1;  // Content-Length of the body
    std::int64_t received = 0;
    std::chrono::steady_clock::time_point firstRead{};  // of the body, for its rate
    std::unique_ptr<char[]> ahead;                      // kReadAhead bytes, made when first used
    size_t aheadPos = 0, aheadEnd = 0;                  // its bytes not yet given out

    // Closes the request handle and waits until the callback is done with it.
    void closeRequest() {
        if (!request) return;
        winhttpApi.WinHttpCloseHandle(request);
        request = nullptr;
        if (WaitForSingleObject(async->closed.get(), 10'000) == WAIT_OBJECT_0) {
            ResetEvent(async->closed.get());
        } else {
            // The callback may still come: its state is left to it.
            (void)async.release();
            async = std::make_unique<AsyncState>();
        }
    }

    ~HttpTransfer() {
        if (deadline && waker) deadline->removeWaker(waker);
        closeRequest();
    }
};

void HttpTransferDeleter::operator()(HttpTransfer* transfer) const noexcept {
    delete transfer;
}

namespace {

Error transferError(const std::string& text, ErrorKind kind = ErrorKind::Other, long code = 0) {
    return makeError(text, kind, code);
}

// The failure of a WinHTTP call: the deadline's error when it has passed or was cancelled
// (the call was ended by the time-out bound to it), else WinHTTP's own.
Error callError(const HttpTransfer& t, DWORD code) {
    if (auto st = t.deadline->check(); !st) {
        return transferError(st.error().message, st.error().kind, long(code));
    }
    return transferError(failureText(code, t.https, t.tls12),
                         isTimeoutCode(code) ? ErrorKind::Timeout : ErrorKind::Other, long(code));
}

// Bounds the next call by the time left, and by `limit` where it is tighter.
void boundWaits(HttpTransfer& b, std::chrono::milliseconds limit) {
    DWORD ms = msClamp(std::min(b.deadline->remaining(), limit));
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
}

// Waits for the completion of the call just started, the deadline or a cancel; a call still
// pending at the deadline or after a cancel is aborted by closing its handle. With `setUp`,
// the connection (name lookup, connect, TLS handshake) must be ready within that time.
Status await(HttpTransfer& b, BOOL started,
             std::optional<std::chrono::milliseconds> setUp = std::nullopt) {
    if (!started) return std::unexpected(callError(b, GetLastError()));
    HANDLE events[2] = {b.async->done.get(), b.cancelled.get()};
    DWORD w = WAIT_TIMEOUT;
    if (setUp && *setUp < b.deadline->remaining()) {
        HANDLE first[3] = {b.async->done.get(), b.cancelled.get(), b.async->setUp.get()};
        w = WaitForMultipleObjects(3, first, FALSE, msClamp(*setUp));
        if (w == WAIT_TIMEOUT) {
            b.closeRequest();
            return std::unexpected(
                transferError("connection set-up timed out", ErrorKind::Timeout));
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
    if (st) return std::unexpected(transferError("request deadline exceeded", ErrorKind::Timeout));
    return st;
}

// Readies the completion signal for the next call.
void prepare(HttpTransfer& b) {
    ResetEvent(b.async->done.get());
    ResetEvent(b.async->setUp.get());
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
Result<size_t> endOfBody(HttpTransfer& b) {
    b.ended = true;
    if (b.announced >= 0 && b.received < b.announced) {
        return std::unexpected(
            transferError(strfmt("transfer closed with %lld bytes remaining to read",
                                 static_cast<long long>(b.announced - b.received))));
    }
    return 0;
}

// Whether a read of `full` bytes may wait for all of them: the announced length still holds
// them, and the body has already delivered as many at a rate that fills them within
// kFullReadWithin.
bool fillsQuickly(const HttpTransfer& b, std::int64_t full) {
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
Result<size_t> readCall(HttpTransfer& b, char* out, size_t size) {
    if (b.ended) return 0;
    if (auto st = b.deadline->check(); !st) return std::unexpected(st.error());
    if (!b.request) return std::unexpected(transferError("request closed"));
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
Result<size_t> readRaw(HttpTransfer& b, char* out, size_t size) {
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

// The route of a hop: the proxy the variables name, else (with none set) the user's Windows
// proxy; a session for it, and the request opened on it with its options and header fields.
Status openRequest(HttpTransfer& b, const HttpHop& hop) {
    const ParsedUrl& url = hop.parsed;
    auto host = toWide(url.host);
    auto target = toWide(url.target);
    auto method = toWide(hop.method);
    if (!host || !target || !method) {
        return std::unexpected(transferError("address is not valid UTF-8", ErrorKind::Invalid));
    }
    const HttpClientSettings& settings = b.settings;
    const ProxyConfig& proxies = settings.proxy ? *settings.proxy : processProxyConfig();
    Result<ProxyChoice> proxy = chooseProxy(proxies, url, kProxySchemes);
    if (!proxy) return std::unexpected(proxy.error());
    SystemProxy route;
    if (!proxy->host.empty()) {
        std::string name =
            proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host;
        route.proxy = toWide(name + ":" + std::to_string(proxy->port)).value_or(L"");
    } else if (proxies.httpsProxy.empty() && proxies.httpProxy.empty() &&
               !isLoopbackHost(url.host)) {
        // No proxy variable at all: the proxy the user has set in Windows.
        route = cachedSystemProxy(url, std::min(b.deadline->remaining(), settings.connectTimeout));
    }
    const Session session = sessionFor(route.proxy, route.bypass);
    if (!session.handle) return std::unexpected(callError(b, GetLastError()));
    b.tls12 = session.tls12;
    b.connect.reset(
        winhttpApi.WinHttpConnect(session.handle, host->c_str(), INTERNET_PORT(url.port), 0));
    if (!b.connect.h) return std::unexpected(callError(b, GetLastError()));
    DWORD flags = b.https ? WINHTTP_FLAG_SECURE : 0;
    b.request =
        winhttpApi.WinHttpOpenRequest(b.connect.h, method->c_str(), target->c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!b.request) return std::unexpected(callError(b, GetLastError()));
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(b.async.get());
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_DISABLE_FEATURE, &disable,
                                sizeof disable);

    if (!proxy->user.empty()) {
        // Basic credentials, sent with the first request rather than after a 407.
        auto user = toWide(proxy->user), password = toWide(proxy->password);
        if (!user || !password) {
            return std::unexpected(
                transferError("proxy credentials are not valid UTF-8", ErrorKind::Invalid));
        }
        winhttpApi.WinHttpSetCredentials(b.request, WINHTTP_AUTH_TARGET_PROXY,
                                         WINHTTP_AUTH_SCHEME_BASIC, user->c_str(),
                                         password->c_str(), nullptr);
    }

    // Name lookup and connection each under the connect time-out (WinHTTP times them apart);
    // together with the TLS handshake they are bounded in sendHop by the set-up limit.
    DWORD connectMs = msClamp(std::min(b.deadline->remaining(), settings.connectTimeout));
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_RESOLVE_TIMEOUT, &connectMs,
                                sizeof connectMs);
    winhttpApi.WinHttpSetOption(b.request, WINHTTP_OPTION_CONNECT_TIMEOUT, &connectMs,
                                sizeof connectMs);

    std::string headers;
    for (const auto& h : hop.headers) headers += h.name + ": " + h.value + "\r\n";
    auto wideHeaders = toWide(headers);
    if (!wideHeaders) {
        return std::unexpected(transferError("header is not valid UTF-8", ErrorKind::Invalid));
    }
    if (!wideHeaders->empty() && !winhttpApi.WinHttpAddRequestHeaders(
                                     b.request, wideHeaders->c_str(), DWORD(wideHeaders->size()),
                                     WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return std::unexpected(callError(b, GetLastError()));
    }
    return {};
}

// The head that has arrived on the request.
HttpHopHead readHead(HttpTransfer& b, const HttpHop& hop) {
    HttpHopHead head;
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
    DWORD used = 0;
    size = sizeof used;
    if (winhttpApi.WinHttpQueryOption(b.request, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
        (used & WINHTTP_PROTOCOL_FLAG_HTTP2)) {
        head.httpVersion = 20;
    }
    // The body's announced length, which a body cut short is measured against.
    if (hop.method != "HEAD" && head.status != 204 && head.status != 304) {
        if (auto len = findHeader(head.headers, "Content-Length")) {
            char* end = nullptr;
            long long v = std::strtoll(len->c_str(), &end, 10);
            if (!len->empty() && end && *end == 0 && v >= 0) b.announced = v;
        }
    }
    return head;
}

}  // namespace

Result<HttpTransferPtr> openTransfer(Deadline& deadline, const HttpClientSettings& settings) {
    HttpTransferPtr t(new HttpTransfer);
    if (!t->async->valid() || !t->cancelled.valid()) {
        return std::unexpected(transferError(systemErrorText(long(GetLastError()))));
    }
    t->deadline = &deadline;
    t->settings = settings;
    HANDLE cancelled = t->cancelled.get();
    t->waker = deadline.addWaker([cancelled] { SetEvent(cancelled); });
    return t;
}

Result<HttpHopHead> sendHop(HttpTransfer& b, const HttpHop& hop) {
    finishHop(b);
    b.https = hop.parsed.scheme == "https";
    if (auto st = openRequest(b, hop); !st) return std::unexpected(st.error());
    const HttpClientSettings& settings = b.settings;
    if (auto st = b.deadline->check(); !st) return std::unexpected(st.error());
    // Wine takes the receive time-out in force when the request is sent for the whole wait
    // for the head, so the head's limit is set already here.
    boundWaits(b, settings.responseHeadTimeout);
    prepare(b);
    const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(b.async.get());
    if (auto st = await(b,
                        winhttpApi.WinHttpSendRequest(b.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                      WINHTTP_NO_REQUEST_DATA, 0, 0, context),
                        settings.connectTimeout + settings.tlsHandshakeTimeout);
        !st) {
        return std::unexpected(st.error());
    }
    if (auto st = b.deadline->check(); !st) return std::unexpected(st.error());
    boundWaits(b, settings.responseHeadTimeout);
    prepare(b);
    if (auto st = await(b, winhttpApi.WinHttpReceiveResponse(b.request, nullptr)); !st) {
        const Error& e = st.error();
        if (isTimeoutCode(DWORD(e.code)) && b.deadline->check()) {
            return std::unexpected(
                transferError("timeout awaiting response headers", ErrorKind::Timeout, e.code));
        }
        return std::unexpected(e);
    }
    return readHead(b, hop);
}

Result<size_t> readHop(HttpTransfer& t, std::span<char> out) {
    if (out.empty()) return 0;
    return readRaw(t, out.data(), out.size());
}

void finishHop(HttpTransfer& b) {
    b.closeRequest();
    b.connect.reset();
    b.ended = false;
    b.announced = -1;
    b.received = 0;
    b.firstRead = {};
    b.aheadPos = b.aheadEnd = 0;
}

namespace {

// The user's Windows proxy settings as the run log shows them: the fixed proxies (the list may
// name one per scheme, "https=host:port;..."), a configuration script's origin, automatic
// detection. The script is not asked: that may take seconds.
std::string describeWindowsProxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!winhttpApi.WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
        return "none (the Windows settings cannot be read)";
    }
    const std::string script = fromWide(take(ie.lpszAutoConfigUrl));
    const std::string fixed = fromWide(take(ie.lpszProxy));
    (void)take(ie.lpszProxyBypass);
    std::string out;
    auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
    if (ie.fAutoDetect) add("automatic detection");
    if (!script.empty()) {
        // Read as a proxy address is: that drops a user name and password, path and query.
        const auto origin = parseProxyAddress(script, "the Windows settings");
        add("configuration script " + (origin ? origin->url : "(not an address)"));
    }
    for (std::string_view rest = fixed; !rest.empty();) {
        const std::size_t end = rest.find_first_of("; ");
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty()) continue;
        std::string scheme;
        if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
            scheme = std::string(entry.substr(0, eq + 1));
            entry.remove_prefix(eq + 1);
        }
        const auto proxy = parseProxyAddress(entry, "the Windows settings");
        add("fixed " + scheme + (proxy ? proxy->url : "(not a proxy address)"));
    }
    return out.empty() ? "none (Windows settings)" : "Windows settings: " + out;
}

}  // namespace

std::string describeProxyFor(std::string_view url) {
    const auto parsed = parseUrl(url);
    if (!parsed) return "none (not an address)";
    const HttpClientSettings settings = httpClientSettings();
    if (auto named = describeProxy(settings.proxy ? *settings.proxy : processProxyConfig(), *parsed,
                                   kProxySchemes)) {
        return *named;
    }
    if (isLoopbackHost(parsed->host)) return "none: the host is this machine";
    return describeWindowsProxy();
}

}  // namespace kestrova
