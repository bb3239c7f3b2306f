// The shared HTTP client against the distribution test server on 127.0.0.1. The same tests run
// on both backends (libcurl natively, WinHTTP under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "env_support.h"
#include "net_support.h"
#include "test_support.h"
#include "net/http_client.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::TestNet;

class HttpClient : public test::NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        if (HasFatalFailure()) return;
        // A file of this test's own, 100,000 bytes of a known pattern.
        content_.resize(100'000);
        for (size_t i = 0; i < content_.size(); ++i)
            content_[i] = char('a' + (i * 7 + i / 13) % 26);
        test::writeFile(net_->file(name_ + ".bin"), content_);
    }
    std::string path() const { return "/" + name_ + ".bin"; }

    std::string content_;
};

Result<HttpResponse> get(const std::string& url, Deadline& deadline, HttpHeaders headers = {},
                         const char* method = "GET") {
    return httpSend(HttpRequest{.method = method, .url = url, .headers = std::move(headers)},
                    deadline);
}

TEST_F(HttpClient, GetsAFileWithItsHead) {
    Deadline deadline(20s);
    auto resp = get(net_->http(path()), deadline, {{"User-Agent", kUserAgent}});
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->statusCode, 200);
    EXPECT_EQ(resp->statusText, "OK");
    EXPECT_EQ(resp->contentLength, 100'000);
    EXPECT_EQ(findHeader(resp->headers, "accept-RANGES").value_or(""), "bytes");
    auto body = readBody(*resp, 1 << 20);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_TRUE(*body == content_) << "the body differs";
    Result<size_t> again = resp->read(std::span<char>(content_.data(), 10));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
}

TEST_F(HttpClient, SendsTheRequestsOwnHeadersAndQuery) {
    Deadline deadline(20s);
    auto resp = get(net_->http("/api/updater/check/" + name_ + "?os=windows&arch=386"), deadline,
                    {{"User-Agent", kUserAgent}, {"Cache-Control", "no-cache"}});
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    resp->close();
    auto seen = test::serverRequests(*net_, name_);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/updater/check/" + name_ + "?os=windows&arch=386");
    EXPECT_EQ(seen[0].header("User-Agent"), kUserAgent);
    EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(seen[0].header("Cookie"), "");
}

TEST_F(HttpClient, HeadAnnouncesTheLengthWithoutABody) {
    Deadline deadline(20s);
    auto resp = get(net_->https(path()), deadline, {{"Accept-Encoding", "identity"}}, "HEAD");
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->statusCode, 200);
    EXPECT_EQ(resp->contentLength, 100'000);
    auto body = readBody(*resp, 1 << 20);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(*body, "");
}

TEST_F(HttpClient, StatusCodesAreNotErrors) {
    for (int code : {204, 404, 500}) {
        Deadline deadline(20s);
        auto resp = get(net_->http("/_f/status=" + std::to_string(code) + path()), deadline);
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        EXPECT_EQ(resp->statusCode, code);
    }
}

TEST_F(HttpClient, FollowsNineRedirectsAndFailsOnTheTenth) {
    for (const char* listener : {"http", "https"}) {
        Deadline deadline(20s);
        auto ok = get(net_->url(listener, "/_f/redirect=9" + path()), deadline);
        ASSERT_TRUE(ok.has_value()) << ok.error().message;
        EXPECT_EQ(ok->statusCode, 200);
        EXPECT_EQ(ok->url, net_->url(listener, path()));
        auto body = readBody(*ok, 1 << 20);
        ASSERT_TRUE(body.has_value());
        EXPECT_TRUE(*body == content_) << "the body differs";

        auto tooMany = get(net_->url(listener, "/_f/redirect=10" + path()), deadline);
        ASSERT_FALSE(tooMany.has_value()) << listener;
        EXPECT_NE(tooMany.error().message.find("redirects"), std::string::npos)
            << tooMany.error().message;
    }
}

TEST_F(HttpClient, RedirectToAnotherHostCarriesTheHeaders) {
    Deadline deadline(20s);
    HttpHeaders headers = {{"User-Agent", kUserAgent},
                           {"Cache-Control", "no-cache"},
                           {"Accept-Encoding", "identity"},
                           {"Range", "bytes=10-19"}};
    // Two hops here, then to the "CDN" under the name "localhost".
    auto resp = get(net_->http("/_f/redirect=2,goto=cdn,host=localhost,code=307" + path()),
                    deadline, headers);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->statusCode, 206);
    EXPECT_EQ(resp->url, "http://localhost:" + std::to_string(net_->ports.at("cdn")) + path());
    auto body = readBody(*resp, 100);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, content_.substr(10, 10));
    auto seen = test::serverRequests(*net_, name_);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back().server, "cdn");
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("User-Agent"), kUserAgent) << r.path;
        EXPECT_EQ(r.header("Range"), "bytes=10-19") << r.path;
        EXPECT_EQ(r.header("Cache-Control"), "no-cache") << r.path;
    }
}

TEST_F(HttpClient, RefusesPlainHttpBeyondLoopback) {
    Deadline deadline(20s);
    auto direct = get("http://dist.kestrova.example/api/updater/check", deadline);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind, ErrorKind::Invalid);

    auto redirected = get(
        net_->https("/_f/location=http%3A%2F%2Fcdn.kestrova.example%2Ff.bin" + path()), deadline);
    ASSERT_FALSE(redirected.has_value());
    EXPECT_EQ(redirected.error().kind, ErrorKind::Invalid);
    EXPECT_NE(redirected.error().message.find("http://cdn.kestrova.example/f.bin"),
              std::string::npos)
        << redirected.error().message;
}

TEST_F(HttpClient, DecodesGzipUnlessTheRequestSetsItsOwnEncoding) {
    {
        Deadline deadline(20s);
        auto resp = get(net_->http("/_f/gzip=1" + path()), deadline);
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        EXPECT_EQ(resp->contentLength, -1);
        auto body = readBody(*resp, 1 << 20);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_TRUE(*body == content_) << "the body differs";
        auto seen = test::serverRequests(*net_, "gzip=1/" + name_);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].header("Accept-Encoding").find("gzip"), std::string::npos);
    }
    {
        // Sent as is: the gzip stream itself, starting with its magic bytes.
        Deadline deadline(20s);
        auto resp = get(net_->https("/_f/gzip=force" + path()), deadline,
                        {{"Accept-Encoding", "identity"}});
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        EXPECT_EQ(findHeader(resp->headers, "Content-Encoding").value_or(""), "gzip");
        auto body = readBody(*resp, 1 << 20);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        ASSERT_GE(body->size(), 2u);
        EXPECT_EQ(body->substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(std::int64_t(body->size()), resp->contentLength);
    }
}

TEST_F(HttpClient, TheContentCodingIsMatchedWithoutRegardToCase) {
    for (const char* coding : {"GZIP", "Gzip", "x-gzip"}) {
        Deadline deadline(20s);
        auto resp =
            get(net_->http("/_f/gzip=1,encoding=" + std::string(coding) + path()), deadline);
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        EXPECT_EQ(resp->contentLength, -1) << coding;
        auto body = readBody(*resp, 1 << 20);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_TRUE(*body == content_) << "the body differs with " << coding;
    }
}

// The request policy above both backends, as one table: redirects, content codings and
// errors give the same answers with libcurl and with WinHTTP.
TEST_F(HttpClient, TheRequestPolicyIsTheSameOnBothBackends) {
    const std::string gzipped = [&] {
        // The raw gzip stream as the server sends it, read with our own "Accept-Encoding".
        Deadline deadline(20s);
        auto resp =
            get(net_->http("/_f/gzip=force" + path()), deadline, {{"Accept-Encoding", "identity"}});
        if (!resp) return std::string();
        return readBody(*resp, 1 << 20).value_or("");
    }();
    ASSERT_GE(gzipped.size(), 100u);
    ASSERT_EQ(gzipped.substr(0, 2), "\x1f\x8b");
    const std::string http = net_->http(""), https = net_->https("");
    constexpr std::int64_t kAny = -2;
    struct Case {
        const char* what;
        std::string url;
        const char* method = "GET";
        HttpHeaders headers = {};
        // The request fails with this kind, its message holding `message`.
        std::optional<ErrorKind> fails = std::nullopt;
        std::string message = "";
        // Else the answer: status, final address, announced length, coding as the caller
        // sees it, the body (or a failed read, with `readFails`), and the last hop's Referer.
        int status = 200;
        std::string finalUrl = "";
        std::int64_t length = kAny;
        std::string encoding = "";
        std::optional<std::string> body = std::nullopt;
        bool readFails = false;
        std::optional<std::string> referer = std::nullopt;
    };
    const Case cases[] = {
        {.what = "nine redirects",
         .url = http + "/_f/redirect=9" + path(),
         .finalUrl = http + path(),
         .length = 100'000,
         .body = content_,
         .referer = http + "/_f/redirect=1" + path()},
        {.what = "a tenth redirect",
         .url = https + "/_f/redirect=10" + path(),
         .fails = ErrorKind::Other,
         .message = "GET " + https + "/_f/redirect=1" + path() + ": stopped after 10 redirects"},
        {.what = "308 is followed",
         .url = http + "/_f/redirect=2,code=308" + path(),
         .finalUrl = http + path(),
         .body = content_},
        {.what = "a redirect status without Location is the answer",
         .url = http + "/_f/status=301" + path(),
         .status = 301,
         .finalUrl = http + "/_f/status=301" + path()},
        {.what = "a redirect to plain HTTP beyond loopback",
         .url = https + "/_f/location=http%3A%2F%2Fcdn.kestrova.example%2Ff.bin" + path(),
         .fails = ErrorKind::Invalid,
         .message = "redirect: refusing plain HTTP address \"http://cdn.kestrova.example/f.bin\""},
        {.what = "a redirect to another scheme",
         .url = http + "/_f/location=ftp%3A%2F%2F127.0.0.1%2Ff.bin" + path(),
         .fails = ErrorKind::Invalid,
         .message = "redirect: invalid address"},
        {.what = "no Referer from HTTPS to plain HTTP",
         .url = https + "/_f/goto=http,host=127.0.0.1" + path(),
         .finalUrl = http + path(),
         .body = content_,
         .referer = ""},
        {.what = "a redirect's large body is left unread",
         .url = http + "/_f/redirect=2,redirectbody=1000000" + path(),
         .finalUrl = http + "/_f/redirectbody=1000000" + path(),
         .body = content_},
        {.what = "a redirect's body cut short",
         .url = http + "/_f/redirect=1,redirectbody=50000,redirectcut=1000" + path(),
         .finalUrl = http + "/_f/redirectbody=50000,redirectcut=1000" + path(),
         .body = content_},
        {.what = "gzip decoded",
         .url = http + "/_f/gzip=1" + path(),
         .finalUrl = http + "/_f/gzip=1" + path(),
         .length = -1,
         .body = content_},
        {.what = "gzip decoded after a redirect, named in capitals",
         .url = https + "/_f/redirect=1,gzip=1,encoding=GZIP" + path(),
         .length = -1,
         .body = content_},
        {.what = "gzip as sent when the request names its own coding",
         .url = http + "/_f/gzip=force" + path(),
         .headers = {{"Accept-Encoding", "identity"}},
         .length = std::int64_t(gzipped.size()),
         .encoding = "gzip",
         .body = gzipped},
        {.what = "another coding as sent",
         .url = http + "/_f/gzip=1,encoding=br" + path(),
         .length = std::int64_t(gzipped.size()),
         .encoding = "br",
         .body = gzipped},
        {.what = "deflate as sent",
         .url = https + "/_f/gzip=1,encoding=deflate" + path(),
         .length = std::int64_t(gzipped.size()),
         .encoding = "deflate",
         .body = gzipped},
        {.what = "HEAD of a gzip answer",
         .url = http + "/_f/gzip=force" + path(),
         .method = "HEAD",
         .length = -1,
         .body = ""},
        {.what = "gzip cut short inside the stream",
         .url = http + "/_f/gzip=force,nolength=1,close=300" + path(),
         .length = -1,
         .readFails = true},
        {.what = "a status is not an error",
         .url = https + "/_f/status=404" + path(),
         .status = 404,
         .body = "status 404\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Deadline deadline(30s);
        auto resp = get(c.url, deadline, c.headers, c.method);
        if (c.fails) {
            ASSERT_FALSE(resp.has_value());
            EXPECT_EQ(resp.error().kind, *c.fails) << resp.error().message;
            EXPECT_NE(resp.error().message.find(c.message), std::string::npos)
                << resp.error().message;
            continue;
        }
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        EXPECT_EQ(resp->statusCode, c.status);
        if (!c.finalUrl.empty()) {
            EXPECT_EQ(resp->url, c.finalUrl);
        }
        if (c.length != kAny) {
            EXPECT_EQ(resp->contentLength, c.length);
        }
        EXPECT_EQ(findHeader(resp->headers, "Content-Encoding").value_or(""), c.encoding);
        if (c.length == -1) {
            EXPECT_FALSE(findHeader(resp->headers, "Content-Length"));
        }
        auto body = readBody(*resp, 2 << 20);
        if (c.readFails) {
            EXPECT_FALSE(body.has_value()) << body->size() << " bytes, no error";
        } else if (c.body) {
            ASSERT_TRUE(body.has_value()) << body.error().message;
            EXPECT_EQ(body->size(), c.body->size());
            EXPECT_TRUE(*body == *c.body) << "the body differs";
        }
        if (c.referer) {
            resp->close();
            auto seen = test::serverRequests(*net_, name_);
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().header("Referer"), *c.referer);
            EXPECT_EQ(seen.back().path, c.finalUrl.substr(c.finalUrl.find('/', 8)));
        }
    }
}

TEST_F(HttpClient, AHeadThatNeverComesFailsAtTheDeadline) {
    auto start = std::chrono::steady_clock::now();
    Deadline deadline(1s);
    auto resp = get(net_->http("/_f/delayhead=60" + path()), deadline);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(hasKind(resp.error(), ErrorKind::Timeout)) << resp.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(HttpClient, TheResponseHeadTimeoutHoldsUnderALongerDeadline) {
    HttpClientSettings settings;
    settings.responseHeadTimeout = 1s;
    test::useTestCa(*net_, settings);
    auto start = std::chrono::steady_clock::now();
    Deadline deadline(60s);
    auto resp = get(net_->https("/_f/delayhead=60" + path()), deadline);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(hasKind(resp.error(), ErrorKind::Timeout)) << resp.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(HttpClient, AConnectionThatIsNeverSetUpFailsAtTheSetUpLimit) {
    // The silent listener accepts and never answers the TLS handshake: the set-up limit (connect
    // and handshake) ends the request, not the longer head limit or the deadline.
    HttpClientSettings settings;
    settings.connectTimeout = 1s;
    settings.tlsHandshakeTimeout = 1s;
    settings.responseHeadTimeout = 60s;
    test::useTestCa(*net_, settings);
    // Under Wine the call blocked in the handshake holds its handle until the head limit, and
    // the client waits up to 10 s for the handle to close before it lets go: the request still
    // ends well before this deadline, which it would otherwise reach.
    Deadline deadline(30s);
    auto resp =
        get("https://127.0.0.1:" + std::to_string(net_->ports.at("silent")) + path(), deadline);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(hasKind(resp.error(), ErrorKind::Timeout)) << resp.error().message;
    EXPECT_FALSE(deadline.expired()) << resp.error().message;
}

TEST_F(HttpClient, ABodyThatStallsFailsAtTheDeadline) {
    auto start = std::chrono::steady_clock::now();
    Deadline deadline(2s);
    auto resp =
        get(net_->http("/_f/stall=1000" + path()), deadline, {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    auto body = readBody(*resp, 1 << 20);
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(hasKind(body.error(), ErrorKind::Timeout)) << body.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// A read into a buffer larger than what has come returns those bytes rather than waiting for
// the rest: a cancelled range that trickles ends at its next bytes, and a reader that stops
// short of the end is not held by bytes it never asked for.
TEST_F(HttpClient, AReadGivesTheBytesThatHaveComeWhenTheBodyStalls) {
    Deadline deadline(10s);
    auto resp =
        get(net_->http("/_f/stall=1000" + path()), deadline, {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    ASSERT_EQ(resp->contentLength, 100'000);
    std::string got;
    std::vector<char> buffer(65'536);
    while (got.size() < 1000) {
        auto n = resp->read(std::span<char>(buffer));
        ASSERT_TRUE(n.has_value()) << n.error().message;
        ASSERT_GT(*n, 0u);
        got.append(buffer.data(), *n);
    }
    EXPECT_EQ(got, content_.substr(0, 1000));
}

TEST_F(HttpClient, CancellingASharedDeadlineEndsEveryBlockedRead) {
    // Four requests under one deadline, as the ranges of one download; each body stalls.
    // WinHTTP cannot wake a blocked read: there a cancel takes effect once the read's time-out,
    // bound to the time left, has passed. So the deadline is short, and the error must still
    // say that the request was cancelled.
    Deadline deadline(4s);
    std::vector<HttpResponse> responses;
    for (int i = 0; i < 4; ++i) {
        auto resp = get(net_->http("/_f/stall=500" + path()), deadline,
                        {{"Accept-Encoding", "identity"},
                         {"Range", "bytes=" + std::to_string(i * 1000) + "-" +
                                       std::to_string(i * 1000 + 999)}});
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        responses.push_back(std::move(*resp));
    }
    std::vector<std::optional<Error>> errors(4);
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            auto body = readBody(responses[i], 1 << 20);
            if (!body) errors[i] = body.error();
        });
    }
    std::this_thread::sleep_for(300ms);
    deadline.cancel();
    auto cancelledAt = std::chrono::steady_clock::now();
    for (auto& t : readers) t.join();
    // A wake-up that does not come would hold the readers until the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, test::cancelledReadBound(4s));
    for (const auto& e : errors) {
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(hasKind(*e, ErrorKind::Cancelled)) << e->message;
    }
}

TEST_F(HttpClient, ABodyCutShortIsAnError) {
    for (const char* fault : {"close=5000", "reset=5000"}) {
        Deadline deadline(20s);
        auto resp = get(net_->http("/_f/" + std::string(fault) + path()), deadline,
                        {{"Accept-Encoding", "identity"}});
        // A reset may overtake the head on its way in: then the request itself fails.
        if (!resp) {
            EXPECT_STREQ(fault, "reset=5000") << resp.error().message;
            continue;
        }
        auto body = readBody(*resp, 1 << 20);
        EXPECT_FALSE(body.has_value()) << fault;
    }
}

// A large body that comes fast is read from WinHTTP in larger pieces than the caller asks for:
// every byte must still come once and in order, whatever the sizes of the caller's reads, and
// a body cut short after several such pieces must still fail.
TEST_F(HttpClient, ALargeBodyComesWholeInReadsOfAnySize) {
    std::string large(3'000'000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = char('a' + (i * 7 + i / 13) % 26);
    test::writeFile(net_->file(name_ + "-large.bin"), large);
    const std::string file = "/" + name_ + "-large.bin";
    struct Case {
        const char* what;
        std::string url;
        std::string range;
        std::string want;  // empty: the read must fail
    };
    const Case cases[] = {
        {"whole", net_->http(file), "", large},
        {"range", net_->http(file), "bytes=1000-2500999", large.substr(1000, 2'500'000)},
        {"cut short", net_->http("/_f/close=2000000" + file), "", ""},
    };
    const size_t sizes[] = {65'536, 1, 1000, 300'000, 4096, 65'535};
    for (const Case& c : cases) {
        Deadline deadline(60s);
        HttpHeaders headers{{"Accept-Encoding", "identity"}};
        if (!c.range.empty()) headers.push_back({"Range", c.range});
        auto resp = get(c.url, deadline, headers);
        ASSERT_TRUE(resp.has_value()) << c.what << ": " << resp.error().message;
        std::string got;
        std::vector<char> buffer(300'000);
        std::optional<Error> failed;
        for (size_t i = 0;; ++i) {
            auto n = resp->read(std::span<char>(buffer.data(), sizes[i % std::size(sizes)]));
            if (!n) {
                failed = n.error();
                break;
            }
            if (*n == 0) break;
            got.append(buffer.data(), *n);
        }
        if (c.want.empty()) {
            EXPECT_TRUE(failed.has_value()) << c.what << ": " << got.size() << " bytes, no error";
            continue;
        }
        ASSERT_FALSE(failed.has_value()) << c.what << ": " << failed->message;
        EXPECT_EQ(got.size(), c.want.size()) << c.what;
        EXPECT_TRUE(got == c.want) << c.what << ": the body differs";
    }
}

TEST_F(HttpClient, AnUntrustedCertificateFailsEveryRequest) {
    for (const char* method : {"GET", "HEAD"}) {
        Deadline deadline(20s);
        auto resp = get(net_->url("untrusted", path()), deadline, {}, method);
        ASSERT_FALSE(resp.has_value()) << method;
        EXPECT_FALSE(hasKind(resp.error(), ErrorKind::Timeout)) << resp.error().message;
    }
    // The right name on a certificate from the test CA is what makes the HTTPS port work.
    Deadline deadline(20s);
    auto good = get(net_->https(path()), deadline);
    ASSERT_TRUE(good.has_value()) << good.error().message;
}

TEST_F(HttpClient, ReusesTheConnection) {
    for (int i = 0; i < 3; ++i) {
        auto resp = test::simpleGet(net_->http(path()));
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        EXPECT_TRUE(resp->body == content_) << "the body differs";
    }
    auto seen = test::serverRequests(*net_, name_);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].conn, seen[2].conn);
}

// The proxy test reaches the servers by a name of this machine that is not a loopback name,
// since loopback hosts never go through a proxy. The two cases use two listeners, so that a
// connection kept from one case cannot serve the other.
TEST_F(HttpClient, HttpsGoesThroughTheProxyUnlessNoProxyListsTheHost) {
    if (net_->hostAlias.empty()) GTEST_SKIP() << "no non-loopback name of this machine";
    const std::string proxy = "127.0.0.1:" + std::to_string(net_->ports.at("proxy"));
    auto connects = [&](const std::string& listener, size_t atLeast = 0) {
        return test::proxyConnects(net_->proxyLog,
                                   net_->hostAlias + ":" + std::to_string(net_->ports.at(listener)),
                                   atLeast);
    };
    struct Case {
        const char* listener;
        bool listed;  // the host in NO_PROXY
        size_t connects;
    };
    for (const Case& c : {Case{"cdn-https", true, 0}, Case{"https", false, 1}}) {
        std::string noProxy =
            c.listed ? "example.com, " + net_->hostAlias : "dist.example,.nothing";
        test::ScopedEnv e1("HTTPS_PROXY", std::nullopt), e2("https_proxy", "http://" + proxy),
            e3("NO_PROXY", noProxy);
        HttpClientSettings settings;
        settings.proxy = proxyConfigFromEnvironment();
        test::useTestCa(*net_, settings);
        size_t before = connects(c.listener);
        auto resp = test::simpleGet(net_->url(c.listener, path(), net_->hostAlias));
        ASSERT_TRUE(resp.has_value()) << resp.error().message << " (NO_PROXY " << noProxy << ")\n"
                                      << test::readFile(net_->proxyLog);
        EXPECT_TRUE(resp->body == content_) << "the body differs";
        EXPECT_EQ(connects(c.listener, before + c.connects) - before, c.connects)
            << noProxy << "\n"
            << test::readFile(net_->proxyLog);
    }
}

TEST_F(HttpClient, AProxyWithCredentialsInItsAddressIsUsed) {
    if (net_->hostAlias.empty()) GTEST_SKIP() << "no non-loopback name of this machine";
    // Wine's WinHTTP sends a proxy's credentials only in answer to a 407 with a
    // Proxy-Authenticate header, and on a CONNECT it reads the proxy's answer without looking
    // at its status: the TLS handshake then runs over the 407 and fails (12157).
    if (test::wineWinHttp()) GTEST_SKIP() << "Wine cannot authenticate a CONNECT";
    ASSERT_FALSE(net_->proxyPassword.empty());
    const std::string proxy = "127.0.0.1:" + std::to_string(net_->ports.at("proxyauth"));
    const std::string target = net_->hostAlias + ":" + std::to_string(net_->ports.at("https"));
    auto connects = [&](size_t atLeast = 0) {
        return test::proxyConnects(net_->proxyAuthLog, target, atLeast);
    };
    test::ScopedEnv e1("HTTPS_PROXY",
                       "http://" + net_->proxyUser + ":" + net_->proxyPassword + "@" + proxy),
        e2("NO_PROXY", std::nullopt), e3("no_proxy", std::nullopt);
    HttpClientSettings settings;
    settings.proxy = proxyConfigFromEnvironment();
    test::useTestCa(*net_, settings);
    size_t before = connects();
    auto resp = test::simpleGet(net_->url("https", path(), net_->hostAlias));
    ASSERT_TRUE(resp.has_value()) << resp.error().message << "\n"
                                  << test::readFile(net_->proxyAuthLog);
    EXPECT_EQ(resp->status, 200) << test::readFile(net_->proxyAuthLog);
    EXPECT_TRUE(resp->body == content_) << "the body differs";
    EXPECT_GE(connects(before + 1) - before, 1u) << test::readFile(net_->proxyAuthLog);
    // The proxy's credentials are for the proxy alone.
    for (const auto& r : test::serverRequests(*net_, name_)) {
        EXPECT_EQ(r.header("Proxy-Authorization"), "");
    }
}

TEST_F(HttpClient, AProxyTheClientCannotUseFailsTheRequest) {
    // Never a silent direct connection. ftp is a scheme neither backend speaks; WinHTTP speaks
    // no SOCKS (libcurl does). The password shows nowhere.
    std::vector<std::string> schemes = {"ftp"};
    if (test::wineWinHttp()) schemes.push_back("socks5");
    for (const std::string& scheme : schemes) {
        test::ScopedEnv e1("HTTPS_PROXY", std::nullopt),
            e2("https_proxy", scheme + "://user:secret@127.0.0.1:1"), e3("NO_PROXY", std::nullopt),
            e4("no_proxy", std::nullopt);
        HttpClientSettings settings;
        settings.proxy = proxyConfigFromEnvironment();
        test::useTestCa(*net_, settings);
        Deadline deadline(20s);
        auto resp = get(net_->url("https", path(), "dist.kestrova.example"), deadline);
        ASSERT_FALSE(resp.has_value()) << scheme;
        EXPECT_EQ(resp.error().kind, ErrorKind::Invalid) << resp.error().message;
        // Windows names variables without regard to case.
        std::string text = resp.error().message;
        for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(text.find("https_proxy"), std::string::npos) << resp.error().message;
        EXPECT_EQ(resp.error().message.find("secret"), std::string::npos) << resp.error().message;
    }
}

}  // namespace
}  // namespace kestrova
