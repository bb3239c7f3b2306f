// The shared HTTP client above its backends: the request policy that both follow (see
// http_backend.h for what a backend provides).
#include "net/http_client.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/strfmt.h"
#include "base/text.h"
#include "net/http_backend.h"
#include "net/http_url.h"

namespace kestrova {

namespace {

std::mutex gSettingsMu;
HttpClientSettings gSettings;

}  // namespace

void setHttpClientSettings(const HttpClientSettings& settings) {
    std::lock_guard lock(gSettingsMu);
    gSettings = settings;
}

HttpClientSettings httpClientSettings() {
    std::lock_guard lock(gSettingsMu);
    return gSettings;
}

Deadline::Deadline(std::chrono::milliseconds limit)
    : expiry_(std::chrono::steady_clock::now() + limit) {}

void Deadline::cancel() {
    cancelled_.store(true, std::memory_order_release);
    // Wakers run under the lock, so that once removeWaker returns none of them is running.
    std::lock_guard lock(mu_);
    for (auto& [id, wake] : wakers_) wake();
}

Status Deadline::check() const {
    if (cancelled()) return std::unexpected(makeError("request cancelled", ErrorKind::Cancelled));
    if (expired()) {
        return std::unexpected(makeError("request deadline exceeded", ErrorKind::Timeout));
    }
    return {};
}

std::chrono::milliseconds Deadline::remaining() const {
    if (cancelled()) return std::chrono::milliseconds(0);
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(expiry_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::uint64_t Deadline::addWaker(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    std::uint64_t id = nextId_++;
    wakers_.emplace_back(id, std::move(wake));
    return id;
}

void Deadline::removeWaker(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
}

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (equalFoldAscii(h.name, name)) return h.value;
    }
    return std::nullopt;
}

void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
    removeHeader(headers, name);
    headers.push_back({std::string(name), std::string(value)});
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
    std::erase_if(headers,
                  [name](const HttpHeaderField& h) { return equalFoldAscii(h.name, name); });
}

Result<std::string> readBody(HttpResponse& response, size_t limit) {
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buf, limit - out.size());
        Result<size_t> n = response.read(std::span<char>(buf, want));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

namespace {

// A redirect's own body is read away (to keep its connection for the next hop) only up to
// this size; past it, the connection is given up.
constexpr size_t kMaxRedirectBody = 64 << 10;

// The announced "Content-Length", -1 when absent or not a number.
std::int64_t announcedLength(const HttpHeaders& headers) {
    const auto len = findHeader(headers, "Content-Length");
    if (!len || len->empty()) return -1;
    char* end = nullptr;
    const long long v = std::strtoll(len->c_str(), &end, 10);
    return end && *end == 0 && v >= 0 ? v : -1;
}

// Whether the client decodes the answer: only when the request left the coding to the client
// (which then offered gzip) and the answer is gzip, whatever the letter case. Any other coding
// reaches the caller as sent, with its Content-Encoding.
bool decodesGzip(const HttpHeaders& request, const HttpHeaders& answer) {
    if (findHeader(request, "Accept-Encoding")) return false;
    const std::optional<std::string> coding = findHeader(answer, "Content-Encoding");
    return coding && (equalFoldAscii(*coding, "gzip") || equalFoldAscii(*coding, "x-gzip"));
}

// The header fields of one hop: the request's own, then what the client adds.
HttpHeaders hopHeaders(const HttpRequest& request, const std::string& referer) {
    HttpHeaders headers = request.headers;
    if (!referer.empty() && !findHeader(headers, "Referer")) {
        headers.push_back({"Referer", referer});
    }
    // The request's own "Accept-Encoding" turns decoding off: the body comes as sent.
    if (!findHeader(request.headers, "Accept-Encoding")) {
        headers.push_back({"Accept-Encoding", "gzip"});
    }
    return headers;
}

}  // namespace

struct HttpBody {
    Deadline* deadline = nullptr;
    std::string method;
    std::string url;  // the hop under way
    HttpTransferPtr transfer;
    std::optional<Error> failed;

    // Our own gzip decoding.
    bool gzip = false;
    bool zInit = false;
    bool zEnded = false;
    bool rawSeen = false;  // any byte of the raw body
    z_stream zs{};
    std::string raw;  // compressed bytes not yet inflated

    ~HttpBody() {
        if (zInit) inflateEnd(&zs);
    }
};

void HttpBodyCloser::operator()(HttpBody* body) const noexcept {
    delete body;
}

namespace {

// The error of a request: its method and address (the hop under way), then what failed.
Error requestError(const HttpBody& b, const Error& e) {
    return makeError(strfmt("%s %s: %s", b.method.c_str(), b.url.c_str(), e.message.c_str()),
                     e.kind, e.code);
}
Error requestError(const HttpBody& b, const std::string& text, ErrorKind kind = ErrorKind::Other) {
    return requestError(b, makeError(text, kind));
}

// Reads a redirect's body away, up to kMaxRedirectBody. A transport failure only costs the
// connection; the deadline's fails the request.
Status drainRedirect(HttpBody& b) {
    char sink[16384];
    for (size_t total = 0; total <= kMaxRedirectBody;) {
        Result<size_t> n = readHop(*b.transfer, sink);
        if (!n) {
            if (auto st = b.deadline->check(); !st)
                return std::unexpected(requestError(b, st.error()));
            break;
        }
        if (*n == 0) break;
        total += *n;
    }
    return {};
}

// Decoded bytes into `out`: inflates until some output is made or the stream ends. An empty
// body is an empty answer (a server may label a body it never sends); one that ends inside the
// gzip stream is cut short. Anything after the gzip member is not read.
Result<size_t> readGzip(HttpBody& b, std::span<char> out) {
    for (;;) {
        if (b.zEnded) return 0;
        if (b.zs.avail_in == 0) {
            b.raw.resize(16384);
            Result<size_t> n = readHop(*b.transfer, b.raw);
            if (!n) return std::unexpected(requestError(b, n.error()));
            if (*n == 0) {
                if (!b.rawSeen) return 0;
                return std::unexpected(requestError(b, "unexpected end of gzip body"));
            }
            b.rawSeen = true;
            b.zs.next_in = reinterpret_cast<Bytef*>(b.raw.data());
            b.zs.avail_in = uInt(*n);
        }
        b.zs.next_out = reinterpret_cast<Bytef*>(out.data());
        b.zs.avail_out = uInt(std::min<size_t>(out.size(), 1 << 30));
        const int rc = inflate(&b.zs, Z_NO_FLUSH);
        const size_t produced = std::min<size_t>(out.size(), 1 << 30) - b.zs.avail_out;
        if (rc == Z_STREAM_END) {
            b.zEnded = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return std::unexpected(
                requestError(b, std::string("gzip: ") + (b.zs.msg ? b.zs.msg : "bad data")));
        }
        if (produced > 0) return produced;
    }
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
    if (auto st = deadline.check(); !st) return std::unexpected(requestError(b, st.error()));
    auto transfer = openTransfer(deadline, settings);
    if (!transfer) return std::unexpected(requestError(b, transfer.error()));
    b.transfer = std::move(*transfer);

    std::string referer;
    HttpHopHead head;
    for (int redirects = 0;; ++redirects) {
        const HttpHeaders headers = hopHeaders(request, referer);
        auto got = sendHop(*b.transfer, HttpHop{b.method, b.url, *parsed, headers});
        if (!got) return std::unexpected(requestError(b, got.error()));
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
        if (auto st = drainRedirect(b); !st) return std::unexpected(st.error());
        finishHop(*b.transfer);
        // No Referer from an HTTPS page to a plain HTTP one.
        referer = parsed->scheme == "https" && nextParsed->scheme == "http" ? "" : b.url;
        b.url = *next;
        parsed = std::move(nextParsed);
    }

    HttpResponse resp;
    resp.statusCode = head.status;
    resp.statusText =
        head.statusText.empty() ? std::string(standardStatusText(head.status)) : head.statusText;
    resp.headers = std::move(head.headers);
    resp.url = b.url;
    resp.httpVersion = head.httpVersion;
    resp.contentLength = announcedLength(resp.headers);
    if (decodesGzip(request.headers, resp.headers)) {
        if (inflateInit2(&b.zs, 16 + MAX_WBITS) != Z_OK) {
            return std::unexpected(requestError(b, "cannot start gzip decoding"));
        }
        b.zInit = true;
        b.gzip = true;
        // The announced length and coding no longer describe what the caller reads.
        resp.contentLength = -1;
        removeHeader(resp.headers, "Content-Encoding");
        removeHeader(resp.headers, "Content-Length");
    }
    resp.body = std::move(body);
    return resp;
}

Result<size_t> HttpResponse::read(std::span<char> out) {
    if (!body || out.empty()) return 0;
    HttpBody& b = *body;
    if (b.failed) return std::unexpected(*b.failed);
    Result<size_t> n = [&]() -> Result<size_t> {
        if (auto st = b.deadline->check(); !st) {
            return std::unexpected(requestError(b, st.error()));
        }
        if (b.gzip) return readGzip(b, out);
        Result<size_t> got = readHop(*b.transfer, out);
        if (!got) return std::unexpected(requestError(b, got.error()));
        return got;
    }();
    if (!n) b.failed = n.error();
    return n;
}

}  // namespace kestrova
