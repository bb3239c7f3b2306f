// Address handling of the HTTP client: parsing, redirect targets, the HTTPS-only rule, proxies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "env_support.h"
#include "net/http_url.h"

namespace kestrova {
namespace {

TEST(HttpUrl, ResolvesRedirectTargets) {
    struct Case {
        const char* base;
        const char* location;
        const char* want;
    };
    const Case cases[] = {
        {"https://a.example/x/y?q=1", "https://b.example:8443/z", "https://b.example:8443/z"},
        {"https://a.example/x/y", "//cdn.example/f", "https://cdn.example/f"},
        {"https://a.example/x/y?q", "/p?r=2", "https://a.example/p?r=2"},
        {"https://a.example/x/y", "z", "https://a.example/x/z"},
        {"https://a.example/x/y/", "../z", "https://a.example/x/z"},
        {"https://a.example/x/y", "?t=5", "https://a.example/x/y?t=5"},
        {"http://127.0.0.1:8080/a", "/b#frag", "http://127.0.0.1:8080/b"},
        {"https://a.example:443/a", "HTTPS://B.example:443/", "https://b.example/"},
    };
    for (const auto& c : cases) {
        auto got = resolveRedirect(c.base, c.location);
        ASSERT_TRUE(got.has_value()) << c.location;
        EXPECT_EQ(*got, c.want) << c.base << " + " << c.location;
    }
}

TEST(HttpUrl, OnlyHttpsLeavesTheMachine) {
    const std::pair<const char*, bool> cases[] = {
        {"https://dist.example/a", true},
        {"http://127.0.0.1:81/a", true},
        {"http://127.3.4.5/a", true},
        {"http://localhost:8000/", true},
        {"http://LOCALHOST./", true},
        {"http://[::1]:8000/", true},
        {"http://dist.example/a", false},
        {"http://127.0.0.1.example/", false},
        {"http://10.0.0.1/", false},
        {"ftp://dist.example/", false},
        {"dist.example/a", false},
        {"https://user:pw@dist.example/", false},
        {"https://dist.example:99999/", false},
    };
    for (const auto& [url, ok] : cases) {
        auto got = checkRequestUrl(url);
        EXPECT_EQ(got.has_value(), ok) << url;
        if (!got) {
            EXPECT_EQ(got.error().kind, ErrorKind::Invalid) << url;
        }
    }
}

TEST(HttpUrl, ChoosesProxyFromTheEnvironment) {
    test::ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", "proxy.example:3128"),
        c("HTTP_PROXY", "http://plain.example:8080"),
        d("NO_PROXY", " .internal.example, skip.example ,cdn.example:8443");
    ProxyConfig config = proxyConfigFromEnvironment();
    EXPECT_EQ(config.httpsProxy, "proxy.example:3128");
    EXPECT_EQ(config.httpProxy, "http://plain.example:8080");
    ASSERT_EQ(config.noProxy.size(), 3u);

    struct Case {
        const char* url;
        const char* proxy;
    };
    const Case cases[] = {
        {"https://dist.example/a", "http://proxy.example:3128"},
        {"https://localhost:9/a", ""},
        {"https://127.0.0.1:9/a", ""},
        {"https://[::1]:9/a", ""},
        {"https://a.internal.example/", ""},
        {"https://internal.example/", ""},
        {"https://skip.example/", ""},
        {"https://sub.skip.example/", ""},
        {"https://noskip.example/", "http://proxy.example:3128"},
        {"https://cdn.example:8443/", ""},
        {"https://cdn.example/", "http://proxy.example:3128"},
    };
    constexpr std::string_view http[] = {"http"};
    for (const auto& c : cases) {
        auto url = parseUrl(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        auto proxy = chooseProxy(config, *url, http);
        ASSERT_TRUE(proxy.has_value()) << c.url << ": " << proxy.error().message;
        EXPECT_EQ(proxy->url, c.proxy) << c.url;
    }
    config.noProxy = {"*"};
    EXPECT_EQ(chooseProxy(config, *parseUrl("https://dist.example/"), http)->url, "");
}

// A failed handshake (ERROR_WINHTTP_SECURE_FAILURE) says what to check, on every Windows;
// every failed HTTPS request of a session refused TLS 1.2 (which only Vista and older do)
// says that the server needs it. Windows 7 and 8.0 grant TLS 1.2 to a program that asks, so
// no update is named.
TEST(HttpUrl, AFailedHandshakeSaysWhatToCheck) {
    struct Case {
        long code;
        bool tls12, https;
        unsigned major, minor;
        const char* says;  // "" for no note
        const char* cipherSuites = nullptr;  // whether the cipher suites are mentioned
    };
    constexpr long secure = kWinHttpSecureFailure;
    constexpr long timeout = 12002;
    const Case cases[] = {
        {secure, true, true, 6, 1, "date and time", "cipher suite"},
        {secure, true, true, 6, 2, "TLS 1.2\\Client", "cipher suite"},
        {secure, true, true, 6, 3, "Schannel", ""},
        {secure, true, true, 10, 0, "security program", ""},
        {timeout, true, true, 6, 1, ""},
        {timeout, true, true, 10, 0, ""},
        {secure, false, true, 6, 0, "a newer Windows"},
        {timeout, false, true, 5, 1, "a newer Windows"},
        {timeout, false, true, 6, 1, "switched off"},
        {secure, false, true, 10, 0, "switched off"},
        {secure, true, false, 6, 1, ""},
        {secure, false, false, 6, 0, ""},
    };
    for (const Case& c : cases) {
        const std::string note = tlsFailureNote(c.code, c.tls12, c.https, c.major, c.minor);
        SCOPED_TRACE(testing::Message() << c.code << " " << c.major << "." << c.minor << " tls12 "
                                        << c.tls12 << " https " << c.https << ": " << note);
        EXPECT_EQ(note.find("KB3140245"), std::string::npos);
        if (!*c.says) {
            EXPECT_EQ(note, "");
            continue;
        }
        EXPECT_NE(note.find("TLS 1.2"), std::string::npos);
        EXPECT_NE(note.find(c.says), std::string::npos);
        if (c.cipherSuites) {
            EXPECT_EQ(note.find("cipher suite") != std::string::npos, *c.cipherSuites != '\0');
        }
    }
}

// TLS 1.2 and 1.3 first, TLS 1.2 alone where 1.3 is unknown (Windows before 11), nothing where
// TLS 1.2 is refused too (Windows 7 and 8.0 without their update).
TEST(HttpUrl, ANewSessionAsksForTls12) {
    struct Case {
        std::vector<unsigned long> takes;  // what the system grants
        unsigned long granted;
        std::vector<unsigned long> asked;
    };
    const unsigned long both = kSecureProtocolTls12 | kSecureProtocolTls13;
    const Case cases[] = {
        {{both, kSecureProtocolTls12}, both, {both}},
        {{kSecureProtocolTls12}, kSecureProtocolTls12, {both, kSecureProtocolTls12}},
        {{}, 0, {both, kSecureProtocolTls12}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned long> asked;
        const unsigned long granted = askSecureProtocols([&](unsigned long protocols) {
            asked.push_back(protocols);
            return std::find(c.takes.begin(), c.takes.end(), protocols) != c.takes.end();
        });
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(HttpUrl, ProxyAddressesAsUsersWriteThem) {
    struct Case {
        const char* raw;
        const char* url;  // "" for an error
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"proxy.example:3128", "http://proxy.example:3128", "", ""},
        {"http://proxy.example", "http://proxy.example:80", "", ""},
        {"HTTP://Proxy.Example:3128/", "http://proxy.example:3128", "", ""},
        {"http://user:secret@proxy:3128", "http://proxy:3128", "user", "secret"},
        {"http://us%40er:p%3Aw%25d@proxy:3128", "http://proxy:3128", "us@er", "p:w%d"},
        {"http://user:p@ss@proxy:3128", "http://proxy:3128", "user", "p@ss"},
        {"http://user@proxy:3128", "http://proxy:3128", "user", ""},
        {"https://proxy:3128", "https://proxy:3128", "", ""},
        {"https://proxy", "https://proxy:443", "", ""},
        {"socks5://proxy", "socks5://proxy:1080", "", ""},
        {"http://[::1]:3128", "http://[::1]:3128", "", ""},
        {"http://[::1]", "http://[::1]:80", "", ""},
        {"http://user:secret@", "", "", ""},
        {"http://proxy:99999", "", "", ""},
        {"http://user:secret@proxy:port", "", "", ""},
    };
    for (const Case& c : cases) {
        auto got = parseProxyAddress(c.raw, "HTTPS_PROXY");
        if (!*c.url) {
            ASSERT_FALSE(got.has_value()) << c.raw;
            EXPECT_NE(got.error().message.find("HTTPS_PROXY"), std::string::npos) << c.raw;
            EXPECT_EQ(got.error().message.find("secret"), std::string::npos) << c.raw;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message;
        EXPECT_EQ(got->url, c.url) << c.raw;
        EXPECT_EQ(got->user, c.user) << c.raw;
        EXPECT_EQ(got->password, c.password) << c.raw;
    }
}

std::string lowerCase(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(HttpUrl, AProxyTheBackendCannotUseIsAnErrorNamingTheVariable) {
    test::ScopedEnv a("HTTPS_PROXY", std::nullopt),
        b("https_proxy", "socks5://u:secret@proxy:1080"), c("HTTP_PROXY", std::nullopt),
        d("http_proxy", std::nullopt), e("NO_PROXY", "skip.example");
    ProxyConfig config = proxyConfigFromEnvironment();
    constexpr std::string_view http[] = {"http"};
    constexpr std::string_view many[] = {"http", "https", "socks5"};
    auto refused = chooseProxy(config, *parseUrl("https://dist.example/"), http);
    ASSERT_FALSE(refused.has_value());
    // Windows names variables without regard to case.
    EXPECT_NE(lowerCase(refused.error().message).find("https_proxy"), std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("socks5"), std::string::npos);
    EXPECT_EQ(refused.error().message.find("secret"), std::string::npos);
    auto taken = chooseProxy(config, *parseUrl("https://dist.example/"), many);
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    EXPECT_EQ(taken->url, "socks5://proxy:1080");
    EXPECT_EQ(taken->password, "secret");
    // Hosts reached directly never look at the proxy.
    EXPECT_TRUE(chooseProxy(config, *parseUrl("https://skip.example/"), http).has_value());
    EXPECT_TRUE(chooseProxy(config, *parseUrl("https://127.0.0.1:9/"), http).has_value());
}

// What the run log says of the proxy: scheme, host and port, where it came from, and why it
// is not used; never the credentials.
TEST(HttpUrl, TheProxyAsTheRunLogDescribesIt) {
    constexpr std::string_view http[] = {"http"};
    const ProxyConfig config{.httpsProxy = "http://user:pa%40ss@proxy.example:3128/",
                             .httpProxy = "socks5://u:p@[::1]",
                             .httpsProxyVariable = "https_proxy",
                             .noProxy = {"skip.example"}};
    const struct {
        ProxyConfig config;
        const char* url;
        std::optional<std::string> text;
    } cases[] = {
        {config, "https://dist.example/", "http://proxy.example:3128 from https_proxy"},
        {config, "https://skip.example/",
         "http://proxy.example:3128 from https_proxy, not used: NO_PROXY names the host"},
        {config, "https://127.0.0.1:47180/",
         "http://proxy.example:3128 from https_proxy, not used: the host is this machine"},
        {config, "http://dist.example/",
         "socks5://[::1]:1080 from HTTP_PROXY, refused: its scheme is not supported here"},
        {ProxyConfig{.httpProxy = "http://a:b@p:1"}, "https://dist.example/",
         "none (HTTPS_PROXY is not set)"},
        {ProxyConfig{.httpsProxy = "http://user:secret@"}, "https://dist.example/",
         "none: HTTPS_PROXY is not a proxy address"},
        {ProxyConfig{}, "https://dist.example/", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeProxy(c.config, *parseUrl(c.url), http), c.text) << c.url;
    }
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

TEST(HttpDeadline, ExpiresAndCancels) {
    Deadline open(std::chrono::seconds(60));
    EXPECT_TRUE(open.check().has_value());
    EXPECT_GT(open.remaining(), std::chrono::seconds(50));

    Deadline past(std::chrono::milliseconds(0));
    ASSERT_FALSE(past.check().has_value());
    EXPECT_EQ(past.check().error().kind, ErrorKind::Timeout);
    EXPECT_EQ(past.remaining(), std::chrono::milliseconds(0));

    int woken = 0;
    std::uint64_t a = open.addWaker([&] { ++woken; });
    std::uint64_t b = open.addWaker([&] { woken += 10; });
    open.removeWaker(b);
    open.cancel();
    EXPECT_EQ(woken, 1);
    open.removeWaker(a);
    ASSERT_FALSE(open.check().has_value());
    EXPECT_EQ(open.check().error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(open.remaining(), std::chrono::milliseconds(0));
}

TEST(HttpHeaders, LookupIgnoresCase) {
    HttpHeaders h = {{"Content-Length", "12"}, {"X-A", "1"}, {"x-a", "2"}};
    EXPECT_EQ(findHeader(h, "content-LENGTH").value_or(""), "12");
    EXPECT_EQ(findHeader(h, "X-a").value_or(""), "1");
    EXPECT_FALSE(findHeader(h, "Range").has_value());
    setHeader(h, "X-A", "3");
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(findHeader(h, "x-a").value_or(""), "3");
}

}  // namespace
}  // namespace kestrova
