#pragma once
// Address handling shared by both HTTP backends: parsing, redirect targets, the HTTPS-only
// rule and the choice of proxy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/http_client.h"

namespace kestrova {

struct ParsedUrl {
    std::string scheme;  // lower case: "http" or "https"
    std::string host;    // without the brackets of an IPv6 literal
    int port = 0;        // the scheme's default when absent
    std::string target;  // path and query, at least "/"; the fragment dropped
};

// Accepts only absolute "http://" and "https://" addresses.
Result<ParsedUrl> parseUrl(std::string_view url);
// The address again, from its parts, with the port only when it is not the default.
std::string formatUrl(const ParsedUrl& url);

// A redirect's Location resolved against the address that answered.
Result<std::string> resolveRedirect(std::string_view base, std::string_view location);

// "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// Only HTTPS leaves the machine: plain HTTP is refused unless the host is a loopback host.
Result<ParsedUrl> checkRequestUrl(std::string_view url);

// The environment's proxies, read at the first call.
const ProxyConfig& processProxyConfig();

struct ProxyChoice {
    std::string host;  // empty: connect directly
    int port = 0;
    std::string url;  // "http://host:port"
};
// The proxy for a request to `url`; loopback hosts and NO_PROXY matches go directly.
ProxyChoice chooseProxy(const ProxyConfig& config, const ParsedUrl& url);

// The standard reason phrase for a status code ("OK" for 200), empty when unknown.
std::string_view standardStatusText(int code);

// True for the redirect answers that the client follows.
inline bool isRedirectStatus(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace kestrova
