// The proxy a Windows user has set, used when no proxy variable is. The settings are the
// current user's "DefaultConnectionSettings" record under Internet Settings\Connections, which
// WinHttpGetIEProxyConfigForCurrentUser reads (Wine reads only that record, not the
// ProxyEnable / ProxyServer values beside it). The test writes it and puts back what was there.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "env_support.h"
#include "net_support.h"
#include "test_support.h"
#include "net/http_client.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The record: version 0x46, a change counter, flags (2 a fixed proxy, 4 a configuration
// script, 8 automatic detection), then proxy, bypass list and script address, each as a
// length and ANSI text.
std::string connectionSettings(unsigned flags, const std::string& proxy, const std::string& bypass,
                               const std::string& script) {
    std::string out;
    auto dword = [&out](unsigned v) {
        for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
    };
    dword(0x46);
    dword(1);
    dword(flags);
    for (const std::string* s : {&proxy, &bypass, &script}) {
        dword(unsigned(s->size()));
        out += *s;
    }
    for (int i = 0; i < 8; ++i) dword(0);
    return out;
}

class WindowsProxySettings : public test::NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0,
                                  KEY_READ | KEY_WRITE, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS) {
            saved_ = std::string(size, '\0');
            RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, &type,
                             reinterpret_cast<BYTE*>(saved_->data()), &size);
        }
    }
    void TearDown() override {
        if (key_) {
            if (saved_) {
                write(*saved_);
            } else {
                RegDeleteValueW(key_, L"DefaultConnectionSettings");
            }
            RegCloseKey(key_);
        }
        NetTest::TearDown();
    }
    void write(const std::string& record) {
        ASSERT_EQ(
            RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY,
                           reinterpret_cast<const BYTE*>(record.data()), DWORD(record.size())),
            ERROR_SUCCESS);
    }
    size_t connects(const std::string& target, size_t atLeast = 0) const {
        return test::proxyConnects(net_->proxyLog, target, atLeast);
    }

    HKEY key_ = nullptr;
    std::optional<std::string> saved_;
};

// Each case uses a listener of its own, so that a connection kept from one case cannot serve
// the next.
TEST_F(WindowsProxySettings, AreUsedWhenNoVariableIsSet) {
    if (net_->hostAlias.empty()) GTEST_SKIP() << "no non-loopback name of this machine";
    // Wine keeps a process's connections to a proxy in one pool keyed by the proxy's name, and
    // reuses a tunnel made for one server for a request to another: naming the proxy unlike
    // the other tests do keeps this test's tunnels to itself.
    const std::string proxy = "localhost:" + std::to_string(net_->ports.at("proxy"));
    std::string name = name_ + ".bin";
    test::writeFile(net_->file(name), "through the proxy");
    struct Case {
        const char* listener;
        unsigned flags;
        std::string bypass;
        bool variable;  // HTTPS_PROXY names an unusable proxy: it wins over the settings
        size_t connects;
    };
    const Case cases[] = {
        {"https-settings", 2, "nothing.kestrova.example", false, 1},
        {"cdn-https", 2, "*.example;" + net_->hostAlias, false, 0},
        {"untrusted", 2, "", true, 0},
    };
    for (const Case& c : cases) {
        write(connectionSettings(c.flags, proxy, c.bypass, ""));
        // Windows names variables without regard to case: the lower-case names go first.
        test::ScopedEnv e2("https_proxy", std::nullopt), e4("http_proxy", std::nullopt),
            e3("HTTP_PROXY", std::nullopt),
            e1("HTTPS_PROXY", c.variable ? std::optional<std::string>("ftp://x:1") : std::nullopt);
        HttpClientSettings settings;
        settings.proxy = proxyConfigFromEnvironment();
        test::useTestCa(*net_, settings);
        const std::string target =
            net_->hostAlias + ":" + std::to_string(net_->ports.at(c.listener));
        size_t before = connects(target);
        auto resp = test::simpleGet(net_->url(c.listener, "/" + name, net_->hostAlias));
        if (c.variable) {
            ASSERT_FALSE(resp.has_value()) << c.listener;
            EXPECT_NE(resp.error().message.find("HTTPS_PROXY"), std::string::npos)
                << resp.error().message;
            continue;
        }
        ASSERT_TRUE(resp.has_value()) << c.listener << ": " << resp.error().message;
        EXPECT_EQ(resp->body, "through the proxy");
        EXPECT_EQ(connects(target, before + c.connects) - before, c.connects)
            << c.listener << "\n"
            << test::readFile(net_->proxyLog);
    }
    // Loopback stays direct whatever the settings say.
    write(connectionSettings(2, "127.0.0.1:1", "", ""));
    HttpClientSettings settings;
    settings.proxy = ProxyConfig{};
    test::useTestCa(*net_, settings);
    auto direct = test::simpleGet(net_->https("/" + name));
    ASSERT_TRUE(direct.has_value()) << direct.error().message;
}

// A configuration script the user has set is fetched and run (Wine runs it too, with its own
// script engine), and the request goes through the proxy it names. A script whose server
// accepts and never answers is given up at the set-up limit and leaves the fixed settings:
// none here, so the request goes out directly.
TEST_F(WindowsProxySettings, AConfigurationScriptNamesTheProxy) {
    if (net_->hostAlias.empty()) GTEST_SKIP() << "no non-loopback name of this machine";
    // The proxy by a name the other tests do not give it, so that its tunnels are this test's.
    // Not the server's name: Wine opens no tunnel when the proxy and the server are named
    // alike, and sends the TLS handshake to the proxy itself.
    const std::string proxy = "127.1:" + std::to_string(net_->ports.at("proxy"));
    const std::string name = name_ + ".bin", script = name_ + ".pac";
    test::writeFile(net_->file(name), "as the script says");
    test::writeFile(net_->file(script),
                    "function FindProxyForURL(url, host) { return \"PROXY " + proxy + "\"; }\n");
    struct Case {
        const char* listener;  // each once: the client keeps what it found for an origin
        std::string scriptUrl;
        std::chrono::milliseconds setUp;  // the set-up limit, which bounds the script's fetch
        size_t connects;
    };
    const Case cases[] = {
        {"https-script", net_->http("/" + script), 15s, 1},
        {"https-fallback",
         "http://127.0.0.1:" + std::to_string(net_->ports.at("silent")) + "/" + script, 3s, 0},
    };
    for (const Case& c : cases) {
        write(connectionSettings(4, "", "", c.scriptUrl));
        test::ScopedEnv e1("https_proxy", std::nullopt), e2("http_proxy", std::nullopt),
            e3("HTTP_PROXY", std::nullopt), e4("HTTPS_PROXY", std::nullopt);
        HttpClientSettings settings;
        settings.proxy = proxyConfigFromEnvironment();
        settings.connectTimeout = c.setUp;
        test::useTestCa(*net_, settings);
        const std::string target =
            net_->hostAlias + ":" + std::to_string(net_->ports.at(c.listener));
        size_t before = connects(target);
        // Well within this, unless the script's server holds the request.
        auto resp = test::simpleGet(net_->url(c.listener, "/" + name, net_->hostAlias), 20s);
        ASSERT_TRUE(resp.has_value()) << c.listener << ": " << resp.error().message << "\n"
                                      << test::readFile(net_->proxyLog);
        EXPECT_EQ(resp->body, "as the script says");
        EXPECT_EQ(connects(target, before + c.connects) - before, c.connects)
            << c.listener << "\n"
            << test::readFile(net_->proxyLog);
    }
    EXPECT_FALSE(test::serverRequests(*net_, script).empty()) << "the script was never fetched";
}

// The run log names the Windows settings by scheme, host and port only: a user name and password
// in the fixed proxy, or a token in the script's address, stay out. The script is not asked.
TEST_F(WindowsProxySettings, TheRunLogNamesThemWithoutSecrets) {
    write(connectionSettings(2 | 4 | 8, "http=user:pw@proxy.example:8080;https=secure.example:8443",
                             "", "http://u:p@wpad.example:81/x.pac?token=abc"));
    test::ScopedEnv e1("https_proxy", std::nullopt), e2("http_proxy", std::nullopt),
        e3("HTTP_PROXY", std::nullopt), e4("HTTPS_PROXY", std::nullopt);
    HttpClientSettings settings;
    settings.proxy = ProxyConfig{};
    setHttpClientSettings(settings);
    const std::string text = describeProxyFor("https://dist.kestrova.example");
    EXPECT_EQ(text,
              "Windows settings: automatic detection, configuration script "
              "http://wpad.example:81, fixed http=http://proxy.example:8080, fixed "
              "https=http://secure.example:8443");
    for (const char* secret : {"user", "pw@", "u:p", "token", "x.pac"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(describeProxyFor("http://127.0.0.1:47180"), "none: the host is this machine");
}

}  // namespace
}  // namespace kestrova
