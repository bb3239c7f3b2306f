#pragma once
// The distribution test server (tools/distserver) as the tests see it. On posix the first
// call starts one server for the test process (with its CA, a CDN port, tinyproxy and nginx);
// when KESTROVA_TESTNET names the state file of a running server (the Wine runner starts one),
// that one is used. Every test shares it: each puts its files under its own name in root.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace kestrova::test {

struct TestNet {
    std::string root;       // served directory, as this platform names it
    std::string checkFile;  // the update check's record (root/api/updater/check.json)
    std::string hostAlias;  // a non-loopback name of this machine resolving to 127.0.0.1, or ""
    std::string caFile;     // PEM of the test CA
    std::string caDer;      // the same, DER
    std::string proxyLog;   // tinyproxy's log
    // The second tinyproxy ("proxyauth" port), which wants these Basic credentials.
    std::string proxyAuthLog;
    std::string proxyUser;
    std::string proxyPassword;
    // http, cdn, https, cdn-https, https-settings, https-script, https-fallback, untrusted, silent,
    // nginx, proxy, proxyauth
    std::map<std::string, int> ports;

    // "http://127.0.0.1:PORT" + path, and the HTTPS listeners as "https://localhost:PORT".
    std::string http(const std::string& path) const;
    std::string cdn(const std::string& path) const;
    std::string https(const std::string& path) const;
    std::string url(const std::string& listener, const std::string& path,
                    const std::string& host = "") const;
    // A path of the served directory.
    std::string file(const std::string& relative) const;
};

// Starts or finds the server; fails the calling test (ADD_FAILURE) and returns null when
// there is none.
const TestNet* testNet();

// Installs settings that trust the test CA (posix: the client's extra CA file; Windows: the
// CA is added to the current user's root store once) with the other settings given.
void useTestCa(const TestNet& net, HttpClientSettings settings = {});

// What the server received, for requests whose path contains `needle`.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string server;  // the listener's name
    long conn = 0;       // the server's connection number
    long long sent = 0;  // body bytes the server wrote
    std::vector<HttpHeaderField> headers;
    std::string header(const std::string& name) const;
};
std::vector<RecordedRequest> serverRequests(const TestNet& net, const std::string& needle);

// The CONNECT requests for TARGET ("host:port") in a proxy's log. The proxy writes its log
// line while it serves the tunnel, which can be after our client has its answer: so the count
// is read again, for up to 5 s, until it reaches AT_LEAST.
size_t proxyConnects(const std::string& log, const std::string& target, size_t atLeast = 0);

// A GET through the client, body read whole; for test set-up and checks.
struct SimpleResponse {
    int status = 0;
    std::string body;
};
Result<SimpleResponse> simpleGet(const std::string& url,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// A test against the server: the server found, its CA trusted, and the test's own name for
// files of its own; the client's settings are reset afterwards.
class NetTest : public testing::Test {
  protected:
    void SetUp() override {
        net_ = testNet();
        ASSERT_NE(net_, nullptr);
        useTestCa(*net_);
        name_ = testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override { setHttpClientSettings({}); }
    // Serves `content` as this test's file `rel` (in a folder named after the test); its address,
    // through the server's fault switches when `faults` is given.
    std::string serveFile(const std::string& rel, const std::string& content,
                          const std::string& faults = "") const;

    const TestNet* net_ = nullptr;
    std::string name_;
};

// Platform parts (tests/posix, tests/windows).
std::string startDistServer();  // returns the state file's path, or ""
void trustCaPlatform(const TestNet& net, HttpClientSettings& settings);
std::string nativeFromServerPath(const std::string& path);  // a path the server wrote
// How long a read blocked on a stalled body may take to end once its deadline is cancelled:
// libcurl wakes at once; WinHTTP under Wine only when the read's time-out (the time left to the
// deadline) has passed.
std::chrono::milliseconds cancelledReadBound(std::chrono::milliseconds deadline);
// True for the WinHTTP backend as Wine provides it, where some behaviour cannot be shown yet.
bool wineWinHttp();

}  // namespace kestrova::test
