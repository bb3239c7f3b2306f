#pragma once
// Address handling shared by both HTTP backends: parsing, redirect targets, the HTTPS-only
// rule and the choice of proxy.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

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

// "scheme://host:port", the port always given and an IPv6 host in brackets: an address with
// nothing that could hold a secret (no userinfo, path or query).
std::string formatOrigin(const ParsedUrl& url);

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
    std::string scheme;  // lower case: "http", "https", "socks5", ...
    std::string url;     // "scheme://host:port", without credentials
    // Basic credentials from the address, percent-decoded; never logged or shown.
    std::string user;
    std::string password;
};
// A proxy address as users write it: "[scheme://][user[:password]@]host[:port][/]", the
// scheme "http" when absent. `variable` names where it came from, for the error text, which
// never repeats the value.
Result<ProxyChoice> parseProxyAddress(std::string_view raw, std::string_view variable);
// The proxy for a request to `url`; loopback hosts and NO_PROXY matches go directly. A proxy
// whose address is malformed or whose scheme is not among `schemes` (those the backend speaks)
// is an error naming the variable.
Result<ProxyChoice> chooseProxy(const ProxyConfig& config, const ParsedUrl& url,
                                std::span<const std::string_view> schemes);

// The proxy that the variables give a request to `url`, for the run log: "scheme://host:port"
// and the variable, with why it is not used when it is not; never credentials. Nothing when no
// variable is set (the backend's own default then applies).
std::optional<std::string> describeProxy(const ProxyConfig& config, const ParsedUrl& url,
                                         std::span<const std::string_view> schemes);

// WinHTTP's secure protocol flags (WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, _TLS1_3).
inline constexpr unsigned long kSecureProtocolTls12 = 0x800;
inline constexpr unsigned long kSecureProtocolTls13 = 0x2000;
// Asks for TLS 1.2 and 1.3, else TLS 1.2 alone, through `grant` (which sets the option on a new
// WinHTTP session and says whether it was taken). Returns the protocols granted; 0 when both
// were refused (Windows Vista and older know no TLS 1.2), and the session keeps WinHTTP's
// default. Windows 7 and 8.0 take the option: their update KB3140245 only changes the default
// of programs that ask for nothing.
unsigned long askSecureProtocols(const std::function<bool(unsigned long)>& grant);
// WinHTTP's ERROR_WINHTTP_SECURE_FAILURE: the TLS handshake or the server's certificate failed.
inline constexpr long kWinHttpSecureFailure = 12175;
// What a failed HTTPS request adds to WinHTTP's error `code` on Windows `major`.`minor`: when
// its session was refused TLS 1.2 (`tls12` false), that the server needs it and what to do;
// for a failed handshake (kWinHttpSecureFailure), what to check. Empty otherwise and for plain
// HTTP.
std::string tlsFailureNote(long code, bool tls12, bool https, unsigned major, unsigned minor);

// The standard reason phrase for a status code ("OK" for 200), empty when unknown.
std::string_view standardStatusText(int code);

// True for the redirect answers that the client follows.
inline bool isRedirectStatus(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace kestrova
