// HTTP/2 is offered in the TLS handshake and used when the server chooses it (nginx here).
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
        // An empty encoding adds no Accept-Encoding header to the request built here.
        if (*encoding) req.headers.push_back({"Accept-Encoding", encoding});
        auto resp = httpSend(req, deadline);
        ASSERT_TRUE(resp.has_value()) << resp.error().message;
        // The version is held as a number, 20 for HTTP/2.0.
        EXPECT_EQ(resp->httpVersion, 20);
        EXPECT_EQ(resp->statusCode, 200);
        // HTTP/2 sends no reason phrase, only the status code, so this text cannot come from the
        // wire.
        EXPECT_EQ(resp->statusText, "OK");
        // The response header has to agree with the version the client reports for itself.
        EXPECT_EQ(findHeader(resp->headers, "x-protocol").value_or(""), "HTTP/2.0");
        auto body = readBody(*resp, 1000);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_EQ(*body, "over http/2\n");
    }
    // The client settings outlive this test, so the defaults are put back for whatever runs next
    // in the process.
    setHttpClientSettings({});
}

}  // namespace
}  // namespace kestrova
