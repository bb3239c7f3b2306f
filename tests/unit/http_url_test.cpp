// Address handling of the HTTP client: parsing, redirect targets, the HTTPS-only rule, proxies.
#include <gtest/gtest.h>

#include "env_support.h"
#include "update/http_url.h"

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
    for (const auto& c : cases) {
        auto url = parseUrl(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(chooseProxy(config, *url).url, c.proxy) << c.url;
    }
    config.noProxy = {"*"};
    EXPECT_EQ(chooseProxy(config, *parseUrl("https://dist.example/")).url, "");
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
