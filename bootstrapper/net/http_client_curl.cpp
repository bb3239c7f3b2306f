// The shared HTTP client on posix: libcurl (OpenSSL, nghttp2).
//
// libcurl cannot share one connection between threads at once, and the connections of the
// multi interface live in the multi handle. So each "channel" is a multi handle with one easy
// handle, used by one request at a time and then returned to a pool: its connections stay open
// for the next request. DNS answers and TLS sessions are shared by all channels under locks.
// Waiting uses curl_multi_poll, which a cancelled deadline interrupts with curl_multi_wakeup.
// Redirects are followed by the client above rather than by libcurl, so that every hop passes
// the address check and the count is the same on both backends; libcurl decodes nothing.
#include <curl/curl.h>
#include <pthread.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/strfmt.h"
#include "base/text.h"
#include "net/http_backend.h"
#include "net/http_client.h"
#include "net/http_url.h"

namespace kestrova {

namespace {

// The most body data held between reads before the transfer is paused. It bounds the memory of
// each transfer; two receive buffers' worth keeps the pauses rare.
constexpr size_t kMaxBuffered = 128 << 10;
// How much one receive from the socket may take, as much as a caller's copy buffer: libcurl's
// 16 KiB default costs a system call and a callback per 16 KiB on fast links.
constexpr long kReceiveBufferSize = 64 << 10;

struct Channel {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

struct CurlGlobal {
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
    std::mutex poolMu;
    std::vector<Channel*> idle;
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<CurlGlobal*>(userp)->shareLocks[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* userp) {
    static_cast<CurlGlobal*>(userp)->shareLocks[data].unlock();
}

// Made once, never freed: the process's end closes the connections.
CurlGlobal& global() {
    static CurlGlobal* g = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* g = new CurlGlobal;
        g->share = curl_share_init();
        curl_share_setopt(g->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(g->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(g->share, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(g->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(g->share, CURLSHOPT_USERDATA, g);
        // A child made by fork must not write on its parent's connections: both would then
        // read each other's answers. It starts with an empty pool (the parent's are left
        // unused, not closed, which would end them for the parent too).
        pthread_atfork([] { global().poolMu.lock(); }, [] { global().poolMu.unlock(); },
                       [] {
                           global().idle.clear();
                           global().poolMu.unlock();
                       });
        return g;
    }();
    return *g;
}

Channel* takeChannel() {
    CurlGlobal& g = global();
    {
        std::lock_guard lock(g.poolMu);
        if (!g.idle.empty()) {
            Channel* c = g.idle.back();
            g.idle.pop_back();
            return c;
        }
    }
    auto* c = new Channel;
    c->multi = curl_multi_init();
    c->easy = curl_easy_init();
    curl_multi_setopt(c->multi, CURLMOPT_MAXCONNECTS, long(kHttpMaxIdleConnections));
    return c;
}

void returnChannel(Channel* c) {
    CurlGlobal& g = global();
    std::lock_guard lock(g.poolMu);
    g.idle.push_back(c);
}

}  // namespace

struct HttpTransfer {
    Channel* channel = nullptr;
    Deadline* deadline = nullptr;
    HttpClientSettings settings;
    std::uint64_t waker = 0;
    bool added = false;
    curl_slist* headerList = nullptr;

    // The response head of the current hop.
    int status = 0;
    std::string statusText;
    HttpHeaders headers;
    bool headDone = false;

    // The body as it arrives.
    std::string buf;
    size_t bufPos = 0;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~HttpTransfer() {
        if (deadline && waker) deadline->removeWaker(waker);
        if (channel) {
            if (added) curl_multi_remove_handle(channel->multi, channel->easy);
            // Nothing of this request may be called back later.
            curl_easy_reset(channel->easy);
            returnChannel(channel);
        }
        curl_slist_free_all(headerList);
    }
};

void HttpTransferDeleter::operator()(HttpTransfer* transfer) const noexcept {
    delete transfer;
}

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
    auto* b = static_cast<HttpTransfer*>(userp);
    size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new head: an interim answer or the final one.
        b->headers.clear();
        b->headDone = false;
        size_t sp = line.find(' ');
        b->status = sp == std::string_view::npos
                        ? 0
                        : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        b->statusText = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    } else if (line.empty()) {
        if (b->status >= 200) b->headDone = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        b->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return len;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
    auto* b = static_cast<HttpTransfer*>(userp);
    size_t len = size * count;
    if (b->buf.size() - b->bufPos >= kMaxBuffered) {
        b->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (b->bufPos > 0 && b->bufPos == b->buf.size()) {
        b->buf.clear();
        b->bufPos = 0;
    }
    b->buf.append(data, len);
    return len;
}

// The trusted roots, parsed once for every channel: libcurl keeps a parsed store per multi
// handle, and each channel has its own, so four range connections would each parse the whole
// system bundle (about 0.9 MiB apiece). One store per extra CA file (usually none), holding
// libcurl's default bundle and directory and that file; never freed. Null when the extra file
// cannot be loaded.
X509_STORE* sharedTrustStore(CURL* e, const std::string& extraCaFile) {
    static std::mutex mu;
    // Never destroyed, so the stores stay reachable to the end (leak checkers agree).
    static auto& stores = *new std::vector<std::pair<std::string, X509_STORE*>>;
    std::lock_guard lock(mu);
    for (const auto& [name, store] : stores) {
        if (name == extraCaFile) return store;
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    const char* caFile = nullptr;
    const char* caPath = nullptr;
    curl_easy_getinfo(e, CURLINFO_CAINFO, &caFile);
    curl_easy_getinfo(e, CURLINFO_CAPATH, &caPath);
    if (caFile) X509_STORE_load_file(store, caFile);
    if (caPath) X509_STORE_load_path(store, caPath);  // looked up by hash when needed
    if (!extraCaFile.empty() && X509_STORE_load_file(store, extraCaFile.c_str()) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    stores.emplace_back(extraCaFile, store);
    return store;
}

CURLcode onSslContext(CURL*, void* sslctx, void* userp) {
    auto* store = static_cast<X509_STORE*>(userp);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);  // takes a reference
    return CURLE_OK;
}

Error curlError(const HttpTransfer& t, CURLcode code) {
    std::string text = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
    ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other;
    return makeError(text, kind, long(code));
}

// The proxy schemes libcurl speaks.
constexpr std::string_view kProxySchemes[] = {"http",    "https",  "socks4",
                                              "socks4a", "socks5", "socks5h"};

Status setupHop(HttpTransfer& b, const HttpHop& hop) {
    const HttpClientSettings& settings = b.settings;
    Result<ProxyChoice> proxy = chooseProxy(settings.proxy ? *settings.proxy : processProxyConfig(),
                                            hop.parsed, kProxySchemes);
    if (!proxy) return std::unexpected(proxy.error());
    CURL* e = b.channel->easy;
    curl_easy_reset(e);
    curl_slist_free_all(b.headerList);
    b.headerList = nullptr;
    b.status = 0;
    b.statusText.clear();
    b.headers.clear();
    b.headDone = false;
    b.buf.clear();
    b.bufPos = 0;
    b.paused = false;
    b.done = false;
    b.result = CURLE_OK;
    b.errbuf[0] = 0;

    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, global().share);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, b.errbuf);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    if (hop.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    for (const auto& h : hop.headers) {
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        b.headerList = curl_slist_append(b.headerList, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, b.headerList);
    // The body comes as sent: the client above decodes.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // An empty proxy also stops libcurl from reading the variables itself.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy->url.c_str());
    if (!proxy->user.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
    }
    if (!settings.extraCaFile.empty() && proxy->scheme == "https") {
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, settings.extraCaFile.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl's connect time-out covers the TLS handshake as well.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     long((settings.connectTimeout + settings.tlsHandshakeTimeout).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    long keepSecs =
        long(std::chrono::duration_cast<std::chrono::seconds>(kHttpKeepAliveInterval).count());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepSecs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepSecs);
    long idleSecs = long(std::max<std::chrono::seconds::rep>(
        1,
        std::chrono::duration_cast<std::chrono::seconds>(settings.idleConnectionTimeout).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idleSecs);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl loads no roots itself: each new TLS context gets the shared store.
    X509_STORE* trust = sharedTrustStore(e, settings.extraCaFile);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &b);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &b);
    return {};
}

enum class Until { Head, Data, Done };

// Runs the transfer until the head has arrived, body data is buffered, or it has ended.
Status pump(HttpTransfer& b, Until until, std::chrono::milliseconds headTimeout) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> headBy;
    CURLM* m = b.channel->multi;
    for (;;) {
        // What has arrived is delivered before a failure that came after it.
        if (until == Until::Head && b.headDone) return {};
        if (until == Until::Data && b.bufPos < b.buf.size()) return {};
        if (b.done && b.result != CURLE_OK) return std::unexpected(curlError(b, b.result));
        if (b.done) {
            if (until == Until::Head) {
                return std::unexpected(makeError("connection closed before the response head"));
            }
            return {};
        }
        if (auto st = b.deadline->check(); !st) return st;
        auto now = Clock::now();
        if (until == Until::Head && !headBy) {
            // The head's time limit runs from the moment the request has gone out.
            curl_off_t sent = 0;
            curl_easy_getinfo(b.channel->easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
            if (sent > 0) headBy = now + headTimeout;
        }
        if (headBy && now >= *headBy) {
            return std::unexpected(
                makeError("timeout awaiting response headers", ErrorKind::Timeout));
        }

        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) return std::unexpected(makeError(curl_multi_strerror(mc)));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                b.done = true;
                b.result = msg->data.result;
            }
        }
        if (b.done || (until == Until::Head && b.headDone) ||
            (until == Until::Data && b.bufPos < b.buf.size())) {
            continue;
        }
        auto wait = std::min(b.deadline->remaining(), std::chrono::milliseconds(1000));
        if (headBy) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*headBy - now));
        } else if (until == Until::Head) {
            // Look again soon for the moment the request goes out.
            wait = std::min(wait, std::chrono::milliseconds(50));
        }
        if (wait.count() > 0) {
            mc = curl_multi_poll(m, nullptr, 0, int(wait.count()), nullptr);
            if (mc != CURLM_OK) return std::unexpected(makeError(curl_multi_strerror(mc)));
        }
    }
}

}  // namespace

Result<HttpTransferPtr> openTransfer(Deadline& deadline, const HttpClientSettings& settings) {
    HttpTransferPtr t(new HttpTransfer);
    t->deadline = &deadline;
    t->settings = settings;
    t->channel = takeChannel();
    CURLM* multi = t->channel->multi;
    t->waker = deadline.addWaker([multi] { curl_multi_wakeup(multi); });
    return t;
}

Result<HttpHopHead> sendHop(HttpTransfer& t, const HttpHop& hop) {
    if (auto st = setupHop(t, hop); !st) return std::unexpected(st.error());
    if (CURLMcode mc = curl_multi_add_handle(t.channel->multi, t.channel->easy); mc != CURLM_OK) {
        return std::unexpected(makeError(curl_multi_strerror(mc)));
    }
    t.added = true;
    if (auto st = pump(t, Until::Head, t.settings.responseHeadTimeout); !st) {
        return std::unexpected(st.error());
    }
    HttpHopHead head{.status = t.status, .statusText = t.statusText, .headers = t.headers};
    long version = 0;
    curl_easy_getinfo(t.channel->easy, CURLINFO_HTTP_VERSION, &version);
    head.httpVersion = version == CURL_HTTP_VERSION_2_0   ? 20
                       : version == CURL_HTTP_VERSION_1_0 ? 10
                                                          : 11;
    return head;
}

Result<size_t> readHop(HttpTransfer& t, std::span<char> out) {
    if (out.empty()) return 0;
    if (t.bufPos == t.buf.size()) {
        if (auto st = pump(t, Until::Data, kHttpResponseHeadTimeout); !st) {
            return std::unexpected(st.error());
        }
    }
    size_t n = std::min(out.size(), t.buf.size() - t.bufPos);
    if (n == 0) return 0;  // the end
    std::memcpy(out.data(), t.buf.data() + t.bufPos, n);
    t.bufPos += n;
    if (t.bufPos == t.buf.size()) {
        t.buf.clear();
        t.bufPos = 0;
        if (t.paused) {
            t.paused = false;
            curl_easy_pause(t.channel->easy, CURLPAUSE_CONT);
        }
    }
    return n;
}

void finishHop(HttpTransfer& t) {
    if (t.added) curl_multi_remove_handle(t.channel->multi, t.channel->easy);
    t.added = false;
}

std::string describeProxyFor(std::string_view url) {
    const auto parsed = parseUrl(url);
    if (!parsed) return "none (not an address)";
    const HttpClientSettings settings = httpClientSettings();
    return describeProxy(settings.proxy ? *settings.proxy : processProxyConfig(), *parsed,
                         kProxySchemes)
        .value_or("none");
}

}  // namespace kestrova
