// HTTP client behaviour of the posix backend alone: HTTP/2 with nginx, TLS set-up limits.
#include <gtest/gtest.h>

#include "net_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

TEST(HttpClientHttp2, NegotiatedWithNginxOverTls) {
    const test::TestNet* net = test::testNet();
    ASSERT_NE(net, nullptr);
    test::useTestCa(*net);
    test::writeFile(net->file("h2.txt"), "over http/2\n");
    for (const char* encoding : {"identity", ""}) {
        Deadline deadline(std::chrono::seconds(20));
        HttpRequest req{.url = net->url("nginx", "/h2.txt")};
        if (*encoding) req.headers.push_back({"Accept-Encoding", encoding});
        auto resp = httpSend(req, deadline);
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        EXPECT_EQ(resp->httpVersion, 20);
        EXPECT_EQ(resp->statusCode, 200);
        EXPECT_EQ(resp->statusText, "OK");
        EXPECT_EQ(findHeader(resp->headers, "x-protocol").value_or(""), "HTTP/2.0");
        auto body = readBody(*resp, 1000);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_EQ(*body, "over http/2\n");
    }
    setHttpClientSettings({});
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// A server that accepts the connection but never answers the TLS handshake: the set-up limits
// end the request, long before its deadline. (libcurl has one limit for the connection and its
// handshake together: the connect and handshake limits added.)
TEST(HttpClientTls, AHandshakeThatNeverEndsFailsAtItsLimit) {
    const test::TestNet* net = test::testNet();
    ASSERT_NE(net, nullptr);
    HttpClientSettings settings;
    settings.connectTimeout = std::chrono::seconds(1);
    settings.tlsHandshakeTimeout = std::chrono::seconds(1);
    test::useTestCa(*net, settings);
    auto start = std::chrono::steady_clock::now();
    Deadline deadline(std::chrono::seconds(60));
    const std::string url = "https://localhost:" + std::to_string(net->ports.at("silent")) + "/x";
    auto resp = httpSend(HttpRequest{.url = url}, deadline);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(hasKind(resp.error(), ErrorKind::Timeout)) << resp.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    setHttpClientSettings({});
}

}  // namespace
}  // namespace kestrova
