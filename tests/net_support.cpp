/*
 * Finds or starts the shared distribution server once per process, turns its JSON state file into
 * a TestNet, and builds the tests' addresses, requests and log checks on that. The address
 * builders and serverRequests need the TestNet that testNet returns. serverRequests asks the
 * server itself through simpleGet, so the client's current settings apply to that query too. Paths
 * from the state file are converted to this platform's form while loading, so later code can open
 * them directly.
 */
#include "net_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/platform.h"
#include "test_support.h"

namespace kestrova::test {

std::string TestNet::url(const std::string& listener, const std::string& path,
                         const std::string& host) const {
    auto it = ports.find(listener);
    int port = it == ports.end() ? 1 : it->second;
    // The scheme depends on this list alone, so a new TLS listener has to be added here or its
    // addresses start with "http". TLS listeners default to the host name and the others to the IP
    // address; a given host replaces either.
    bool tls = listener == "https" || listener == "cdn-https" || listener == "https-settings" ||
               listener == "https-script" || listener == "https-fallback" ||
               listener == "untrusted" || listener == "nginx";
    std::string h = !host.empty() ? host : tls ? "localhost" : "127.0.0.1";
    return std::string(tls ? "https" : "http") + "://" + h + ":" + std::to_string(port) + path;
}
std::string TestNet::http(const std::string& path) const {
    return url("http", path);
}
std::string TestNet::cdn(const std::string& path) const {
    return url("cdn", path);
}
std::string TestNet::https(const std::string& path) const {
    return url("https", path);
}

std::string TestNet::file(const std::string& relative) const {
    std::string out = root;
    // The separator comes from root itself: with root "C:\srv", "a/b" becomes "C:\srv\a\b".
    char sep = root.find('\\') != std::string::npos ? '\\' : '/';
    out += sep;
    for (char c : relative) out += c == '/' ? sep : c;
    return out;
}

std::string RecordedRequest::header(const std::string& name) const {
    // An absent header and an empty one both read as "".
    return findHeader(headers, name).value_or("");
}

namespace {

std::optional<TestNet> loadState(const std::string& stateFile) {
    std::string text = readFile(stateFile);
    // With exceptions turned off, text that does not parse, such as an empty file, comes back as a
    // discarded value and ends as nullopt.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    TestNet net;
    net.root = nativeFromServerPath(j.value("root", ""));
    net.checkFile = nativeFromServerPath(j.value("checkFile", ""));
    net.hostAlias = j.value("hostAlias", "");
    net.caFile = nativeFromServerPath(j.value("caFile", ""));
    net.caDer = nativeFromServerPath(j.value("caDer", ""));
    net.proxyLog = nativeFromServerPath(j.value("proxyLog", ""));
    net.proxyAuthLog = nativeFromServerPath(j.value("proxyAuthLog", ""));
    net.proxyUser = j.value("proxyUser", "");
    net.proxyPassword = j.value("proxyPassword", "");
    // A missing "ports" becomes null here and the loop runs zero times, which leaves the map
    // empty.
    for (auto& [k, v] : j["ports"].items()) net.ports[k] = v.get<int>();
    return net;
}

}  // namespace

const TestNet* testNet() {
    static std::once_flag once;
    static std::optional<TestNet> net;
    // A failed start or load is remembered as well: later calls do not try again, but each one
    // fails its own test below. The returned pointer stays valid because the TestNet is static.
    std::call_once(once, [] {
        std::string state = getEnv("KESTROVA_TESTNET");
        if (!state.empty()) {
            state = nativeFromServerPath(state);
        } else {
            state = startDistServer();
        }
        if (!state.empty()) net = loadState(state);
    });
    if (!net) {
        ADD_FAILURE() << "the distribution test server is not available";
        return nullptr;
    }
    return &*net;
}

void useTestCa(const TestNet& net, HttpClientSettings settings) {
    // The CA goes into this function's own copy of the settings, so it must be added before they
    // are installed.
    trustCaPlatform(net, settings);
    setHttpClientSettings(settings);
}

Result<SimpleResponse> simpleGet(const std::string& url, std::chrono::milliseconds limit) {
    // One deadline covers both the sending and the reading of the body, which may have at most 64
    // MiB.
    Deadline deadline(limit);
    auto resp = httpSend(HttpRequest{.method = "GET", .url = url}, deadline);
    if (!resp) return std::unexpected(resp.error());
    auto body = readBody(*resp, 64 << 20);
    if (!body) return std::unexpected(body.error());
    return SimpleResponse{resp->statusCode, *body};
}

std::vector<RecordedRequest> serverRequests(const TestNet& net, const std::string& needle) {
    std::string q;
    // Percent-encodes the needle for the query: "a b/c" becomes "a%20b%2Fc". The unsigned type
    // matters, since a negative char is not valid for isalnum and would print as more than two hex
    // digits.
    for (unsigned char c : needle) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            q += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            q += hex;
        }
    }
    std::vector<RecordedRequest> out;
    auto resp = simpleGet(net.http("/_control/requests?path=" + q));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
    if (!resp) return out;
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& r : j) {
        RecordedRequest rec;
        rec.method = r.value("method", "");
        rec.path = r.value("path", "");
        rec.server = r.value("server", "");
        rec.conn = r.value("conn", 0L);
        rec.sent = r.value("sent", 0LL);
        // Each header is a pair of name and value, kept in the server's order with duplicates.
        for (const auto& h : r["headers"]) {
            rec.headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
        }
        out.push_back(std::move(rec));
    }
    return out;
}

size_t proxyConnects(const std::string& logFile, const std::string& target, size_t atLeast) {
    size_t n = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string log = readFile(logFile);
        // Every pass reads the whole log again, so the count starts over. With atLeast 0 the first
        // pass already ends the loop.
        n = 0;
        for (size_t pos = 0; (pos = log.find("CONNECT " + target, pos)) != std::string::npos;
             ++pos) {
            ++n;
        }
        if (n >= atLeast) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return n;
}

std::string NetTest::serveFile(const std::string& rel, const std::string& content,
                               const std::string& faults) const {
    // In test T, "a/b.bin" with faults "rate=9" is written to T/a/b.bin under root and served as
    // "/_f/rate=9/T/a/b.bin". The file is complete before its address is returned.
    const std::string file = net_->file(name_ + "/" + rel);
    std::filesystem::create_directories(fsPath(pathDir(file)));
    writeFile(file, content);
    return net_->http((faults.empty() ? "" : "/_f/" + faults) + "/" + name_ + "/" + rel);
}

}  // namespace kestrova::test
