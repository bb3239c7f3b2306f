#pragma once
// The shared HTTP client: one process-wide client with fixed settings, used by every request
// of the program from any thread. The request policy (redirects, coding, errors) is written
// once in http_client.cpp, above two backends: libcurl on posix (http_client_curl.cpp) and
// WinHTTP on Windows (http_client_winhttp.cpp); see http_backend.h.
//
// Usage:
//     Deadline deadline(std::chrono::seconds(10));
//     HttpRequest req{.method = "GET", .url = url, .headers = {{"User-Agent", kUserAgent}}};
//     Result<HttpResponse> resp = httpSend(req, deadline);
//     if (!resp) return resp.error();
//     char buf[4096];
//     while (true) { Result<size_t> n = resp->read(buf); ... 0 = end ... }
//     // the body closes when `resp` goes out of scope (or on resp->close())
//
// Rules that hold on both backends:
// - Only "https://" addresses, except plain "http://" to a loopback host (127.0.0.0/8, ::1,
//   "localhost"); a redirect to a refused address fails the request (ErrorKind::Invalid).
// - Certificates are always verified against the system's roots and the host name.
// - 9 redirects in a row are followed; a 10th redirect answer fails the request. The request's
//   own header fields go along to every address of the chain.
// - No cookies are kept or sent. Connections are kept alive and reused.
// - A request without its own "Accept-Encoding" asks for gzip and reads a gzip answer decoded
//   (its contentLength is then -1, and Content-Encoding and Content-Length are gone; so also
//   for HEAD); an answer in another coding, and every answer to a request with its own
//   "Accept-Encoding", is read as sent. An empty gzip body reads as empty; one that ends
//   inside the gzip stream fails.
// - A redirect's own body is read away up to 64 KiB, so that its connection serves the next
//   hop; a transport failure there only costs the connection. "Referer" names the previous
//   address, except from HTTPS to plain HTTP.
// - Proxies come from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (or their lower-case names), read
//   once per process; loopback hosts are always reached directly. A proxy address may carry
//   Basic credentials ("http://user:password@proxy:3128", percent-encoded), which appear in no
//   message. A proxy whose scheme the backend cannot speak fails the request with an error
//   naming the variable, never a silent direct connection: libcurl speaks http, https, socks4,
//   socks4a, socks5 and socks5h proxies, WinHTTP only http.
// - WinHTTP only: with neither proxy variable set, the current user's Windows proxy settings
//   apply (a fixed proxy with its bypass list, a configuration script, automatic detection when
//   switched on; the script and detection bounded by the connect time-out), asked once per
//   process for each scheme, host and port.
// - A status code is never an error: the caller compares it with the one it accepts.
// - Content codings are matched without regard to letter case ("GZIP" is gzip).
//
// Limits (below) that WinHTTP cannot keep exactly: it times name lookup and connection apart,
// so both are bounded together with the TLS handshake by connect + handshake time-out, as
// libcurl does; it has no idle connection time-out (its own pool decides when an idle
// connection closes); TCP keep-alive probes are asked for, which only Windows 10 2004 and later
// grant.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrova {

// The "User-Agent" of the program's own requests (the update check and the downloads): fixed,
// whatever the version; "windows" and "386" are the system and processor it is built for.
inline constexpr const char* kUserAgent = "Kestrova-Bootstrapper/2.0 (windows; 386)";

// The client's fixed limits.
inline constexpr std::chrono::milliseconds kHttpConnectTimeout{15'000};  // name lookup included
inline constexpr std::chrono::milliseconds kHttpTlsHandshakeTimeout{10'000};
inline constexpr std::chrono::milliseconds kHttpResponseHeadTimeout{30'000};  // sent -> head
inline constexpr std::chrono::milliseconds kHttpIdleConnectionTimeout{30'000};
inline constexpr std::chrono::milliseconds kHttpKeepAliveInterval{30'000};  // TCP probes
inline constexpr int kHttpMaxRedirects = 9;
inline constexpr int kHttpMaxIdleConnections = 10;

// Proxies as the environment names them: HTTPS_PROXY (or https_proxy) for HTTPS requests,
// HTTP_PROXY (or http_proxy) for plain HTTP, NO_PROXY (or no_proxy) for hosts reached directly.
struct ProxyConfig {
    std::string httpsProxy;
    std::string httpProxy;
    std::string httpsProxyVariable = "HTTPS_PROXY";  // the name the value came from
    std::string httpProxyVariable = "HTTP_PROXY";
    std::vector<std::string> noProxy;  // split at commas, trimmed, lower case
};
// Reads the variables now; the client itself reads them once per process.
ProxyConfig proxyConfigFromEnvironment();

// The proxy a request to `url` takes, for the run log: "none", "http://host:3128 from
// HTTPS_PROXY", or (WinHTTP, no variable set) what the Windows settings name. Scheme, host and
// port only, never credentials; asks no server (a configuration script is named, not run).
std::string describeProxyFor(std::string_view url);

// The settings of the process-wide client. The program never changes them; tests install
// shorter limits, or an extra trusted CA, before their requests.
struct HttpClientSettings {
    std::chrono::milliseconds connectTimeout = kHttpConnectTimeout;
    std::chrono::milliseconds tlsHandshakeTimeout = kHttpTlsHandshakeTimeout;
    std::chrono::milliseconds responseHeadTimeout = kHttpResponseHeadTimeout;
    std::chrono::milliseconds idleConnectionTimeout = kHttpIdleConnectionTimeout;
    // A PEM file of one more trusted CA, beside the system's roots. Tests only; set only from
    // code. The WinHTTP backend ignores it: there the test CA goes into the system store.
    std::string extraCaFile;
    // Unset: the environment's proxies, read once per process.
    std::optional<ProxyConfig> proxy;
};
// Thread-safe; a request takes a copy of the settings when it starts.
void setHttpClientSettings(const HttpClientSettings& settings);
HttpClientSettings httpClientSettings();

// A request's time limit, counted from its creation, that any thread may also cancel. One
// deadline may be shared by several requests running at once on several threads (the ranges
// of one download): cancelling it ends every one of them within their current wait or read.
// (Under Wine, WinHTTP finishes a read inside the call: there a cancel takes effect when the
// read's time-out, never longer than the time left to the deadline, has passed.)
// It must outlive every request and response that uses it; it cannot be moved or copied.
// After it passed, pending and later operations fail with ErrorKind::Timeout; after cancel(),
// with ErrorKind::Cancelled.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds limit);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Any thread, any number of times. Wakes every operation waiting under this deadline.
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    bool expired() const { return std::chrono::steady_clock::now() >= expiry_; }
    // An error when cancelled or expired, else success.
    Status check() const;
    // Time left, zero once expired or cancelled.
    std::chrono::milliseconds remaining() const;
    std::chrono::steady_clock::time_point expiry() const { return expiry_; }

    // For the backends: `wake` is called (on the cancelling thread) when cancel() is called
    // while the waker is registered. Remove it before what it touches goes away.
    std::uint64_t addWaker(std::function<void()> wake);
    void removeWaker(std::uint64_t id);

  private:
    std::chrono::steady_clock::time_point expiry_;
    std::atomic<bool> cancelled_{false};
    std::mutex mu_;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers_;
};

struct HttpHeaderField {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeaderField>;

// The first field of that name, compared without regard to letter case.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);
// Replaces every field of that name (any case) with one field.
void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value);
// Removes every field of that name (any case).
void removeHeader(HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";  // "GET" or "HEAD"; no request has a body
    std::string url;             // absolute
    HttpHeaders headers;         // the request's own fields, sent as given
};

// The open body of a response (http_client.cpp defines it).
struct HttpBody;
struct HttpBodyCloser {
    void operator()(HttpBody* body) const noexcept;
};

// A response. Move-only; its body is closed (and its connection returned for reuse when it
// was read to the end) when the object is destroyed or close() is called.
// One thread at a time may use it; the deadline it was sent under bounds every read.
struct HttpResponse {
    int statusCode = 0;
    std::string statusText;  // the reason phrase ("OK"); the standard one for HTTP/2
    HttpHeaders headers;
    std::int64_t contentLength = -1;  // announced length; -1 when none or decoded
    std::string url;                  // the address that answered, after redirects
    int httpVersion = 11;             // 10, 11 or 20

    // Reads up to buf.size() bytes of the body into buf; 0 at the end (and after close()).
    // Fails with the deadline's error, or the transport's.
    Result<size_t> read(std::span<char> buf);
    void close() { body.reset(); }

    std::unique_ptr<HttpBody, HttpBodyCloser> body;
};

// Sends the request and returns once the response head has arrived (after redirects).
// Thread-safe. Fails with: ErrorKind::Invalid for a refused or malformed address (also when a
// redirect leads to one); Timeout / Cancelled from the deadline or
// the client's own limits; Other for too many redirects, name lookup, connection, TLS and
// protocol failures.
Result<HttpResponse> httpSend(const HttpRequest& request, Deadline& deadline);

// Reads the whole body, at most `limit` bytes (the rest stays unread).
Result<std::string> readBody(HttpResponse& response, size_t limit);

}  // namespace kestrova
