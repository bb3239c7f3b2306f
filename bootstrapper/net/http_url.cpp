/*
 * Turns address text into a ParsedUrl and back, resolves redirects, decides whether a request may
 * go out and through which proxy, and words TLS and status texts. parseUrl is the base: redirects,
 * the HTTPS check and the proxy address all go through it, so later code can count on a lower-case
 * host without brackets, a port in 1 to 65535 and a target that starts with "/". Proxy settings
 * flow from the environment into a ProxyConfig, which chooseProxy turns into a decision and
 * describeProxy into a text. Expected failures come back as Result errors. The only shared state
 * is the process-wide ProxyConfig, built at first use.
 */
#include "net/http_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace kestrova {

namespace {

// Strips spaces and tabs only, not line breaks. The result is a view into the caller's buffer, so
// that buffer must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The length is passed with "%.*s" because a string_view need not end in a null byte. The address
// is quoted whole in the text, which is why parseProxyAddress does not pass these errors on.
Error badUrl(std::string_view url, const char* why) {
    return makeError(strfmt("invalid address \"%.*s\": %s", int(url.size()), url.data(), why),
                     ErrorKind::Invalid);
}

// Accepts exactly four decimal parts of one to three digits, each at most 255. On failure, out may
// already be partly written, so read it only after true.
bool parseIPv4(std::string_view s, unsigned char out[4]) {
    for (int i = 0; i < 4; ++i) {
        size_t dot = s.find('.');
        // The last part takes all that is left, so a fifth part cannot slip through: for
        // "1.2.3.4.5" it is "4.5", where from_chars stops at the dot and the end check fails.
        std::string_view part = i < 3 ? s.substr(0, dot) : s;
        if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3) {
            return false;
        }
        unsigned v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
        out[i] = static_cast<unsigned char>(v);
        if (i < 3) s.remove_prefix(dot + 1);
    }
    return true;
}

}  // namespace

Result<ParsedUrl> parseUrl(std::string_view url) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::unexpected(badUrl(url, "not absolute"));
    ParsedUrl out;
    out.scheme = toLowerAscii(url.substr(0, colon));
    if (out.scheme != "http" && out.scheme != "https") {
        return std::unexpected(badUrl(url, "unsupported scheme"));
    }
    std::string_view rest = url.substr(colon + 3);
    size_t end = rest.find_first_of("/?#");
    // Only the part before the first "/", "?" or "#" is searched for "@" and ":", so both
    // characters stay legal in a path or query.
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected(badUrl(url, "credentials in addresses are not supported"));
    }
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(badUrl(url, "bad host"));
        // The brackets are dropped here and the formatting functions put them back when the host
        // holds a colon. Comparisons such as the one with "::1" rely on the bare form.
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(badUrl(url, "bad host"));
            portText = after.substr(1);
        }
    } else {
        size_t pc = authority.rfind(':');
        out.host = std::string(authority.substr(0, pc));
        if (pc != std::string_view::npos) portText = authority.substr(pc + 1);
    }
    if (out.host.empty()) return std::unexpected(badUrl(url, "no host"));
    for (char c : out.host) {
        // Rejects control characters and spaces. The cast matters where char is signed: without
        // it, bytes from 0x80 up would be negative and be rejected too.
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') {
            return std::unexpected(badUrl(url, "bad host"));
        }
    }
    out.host = toLowerAscii(out.host);
    // The default stands when there is no port text, which includes a bare trailing colon as in
    // "host:".
    out.port = out.scheme == "https" ? 443 : 80;
    if (!portText.empty()) {
        int p = 0;
        auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
        // The end check rejects trailing text such as "80x", and the range check rejects "0", "-5"
        // and "65536". A number too large for int is caught by ec.
        if (ec != std::errc() || ptr != portText.data() + portText.size() || p <= 0 || p > 65535) {
            return std::unexpected(badUrl(url, "bad port"));
        }
        out.port = p;
    }
    size_t hash = target.find('#');
    // A fragment is for the client alone and is not sent to a server, so it is cut before the
    // target is stored.
    if (hash != std::string_view::npos) target = target.substr(0, hash);
    out.target = target.empty() ? "/" : std::string(target);
    if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
    for (char c : out.target) {
        if (static_cast<unsigned char>(c) <= ' ') return std::unexpected(badUrl(url, "bad path"));
    }
    return out;
}

std::string formatUrl(const ParsedUrl& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    bool defaultPort =
        (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
    std::string out = url.scheme + "://" + host;
    if (!defaultPort) out += ":" + std::to_string(url.port);
    return out + url.target;
}

// Returns the absolute address that a redirect leads to, whether location is absolute, starts with
// "//", or is relative to base. Both inputs pass through parseUrl's rules, so a redirect to
// another scheme fails.
Result<std::string> resolveRedirect(std::string_view base, std::string_view location) {
    location = trim(location);
    if (location.empty()) return std::unexpected(badUrl(location, "empty redirect"));
    auto baseUrl = parseUrl(base);
    if (!baseUrl) return std::unexpected(baseUrl.error());
    // An absolute address has a scheme of letters, digits, "+", "-" or "." before its colon.
    size_t colon = location.find(':');
    size_t firstSep = location.find_first_of("/?#");
    // The colon must come before any "/", "?" or "#", or it belongs to the path or query: "/a:b"
    // and "page?t=1:2" are relative. With no separator, firstSep is npos, which is larger than any
    // position.
    if (colon != std::string_view::npos && colon < firstSep && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(location[0]))) {
        auto abs = parseUrl(location);
        if (!abs) return std::unexpected(abs.error());
        return formatUrl(*abs);
    }
    // This must be tested before the single slash below, or the host in "//host/path" would be
    // taken for a path.
    if (location.starts_with("//")) {
        auto abs = parseUrl(baseUrl->scheme + ":" + std::string(location));
        if (!abs) return std::unexpected(abs.error());
        return formatUrl(*abs);
    }
    ParsedUrl out = *baseUrl;
    // The base query is cut off first, so that a slash inside it cannot be mistaken for the last
    // slash of the path.
    std::string_view basePath =
        std::string_view(baseUrl->target).substr(0, baseUrl->target.find('?'));
    std::string target;
    if (location.front() == '/') {
        target = std::string(location);
    } else if (location.front() == '?') {
        target = std::string(basePath) + std::string(location);
    } else if (location.front() == '#') {
        // A bare fragment points into the same resource, so the base target is kept with its
        // query.
        target = baseUrl->target;
    } else {
        // Keeps the base path up to and including its last slash: "/a/b?y" with "c?x=1" gives
        // "/a/c?x=1".
        target = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(location);
    }
    // The fragment goes before the query is split off, because a fragment may itself contain "?".
    size_t hash = target.find('#');
    if (hash != std::string::npos) target.resize(hash);
    // Resolve "." and ".." in the path part.
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q);
    std::vector<std::string> parts;
    // Each branch above yields a path that starts with "/", so the first segment begins at 1.
    size_t pos = 1;
    bool trailing = false;
    // The "<=" lets a path that ends in "/" produce a last empty segment, which keeps the final
    // slash when the parts are joined: "/a/" gives "a" and "", then "/a/" again.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        std::string seg =
            path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        trailing = false;
        if (seg == "..") {
            // A ".." at the root has nothing to remove and is ignored, so the path cannot climb
            // above "/".
            if (!parts.empty()) parts.pop_back();
            trailing = true;
        } else if (seg == ".") {
            trailing = true;
        } else {
            parts.push_back(seg);
        }
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    std::string joined;
    for (const auto& p : parts) joined += "/" + p;
    // A path that ends in "." or ".." names a directory and needs its slash: "/a/b/.." leaves "a"
    // and becomes "/a/". While other segments follow, trailing is reset.
    if (joined.empty() || trailing) joined += "/";
    out.target = joined + query;
    return formatUrl(out);
}

// Expects a host without brackets, as parseUrl stores it. One final dot is dropped, so
// "localhost." counts too. No name is looked up: a name that merely resolves to this machine is
// not loopback here.
bool isLoopbackHost(std::string_view host) {
    std::string h = toLowerAscii(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    unsigned char ip[4];
    // The whole 127.x.x.x block is loopback. The strict parse keeps a name such as
    // "127.0.0.1.example.com" from matching.
    return parseIPv4(h, ip) && ip[0] == 127;
}

Result<ParsedUrl> checkRequestUrl(std::string_view url) {
    auto parsed = parseUrl(url);
    if (!parsed) return parsed;
    if (parsed->scheme == "http" && !isLoopbackHost(parsed->host)) {
        return std::unexpected(
            makeError(strfmt("refusing plain HTTP address \"%.*s\": only HTTPS is allowed",
                             int(url.size()), url.data()),
                      ErrorKind::Invalid));
    }
    return parsed;
}

ProxyConfig proxyConfigFromEnvironment() {
    // The upper-case name first; `name` says which one gave the value, for error texts.
    auto either = [](const char* upper, const char* lowerName, std::string* name) {
        std::string v = getEnv(upper);
        // An empty variable counts as unset. When both are empty the upper-case name is reported,
        // which gives describeProxy a name for its "is not set" text.
        if (name) *name = v.empty() && !getEnv(lowerName).empty() ? lowerName : upper;
        return v.empty() ? getEnv(lowerName) : v;
    };
    ProxyConfig c;
    // trim returns a view into the temporary string from either, so the copy has to be made within
    // this same statement.
    c.httpsProxy = std::string(trim(either("HTTPS_PROXY", "https_proxy", &c.httpsProxyVariable)));
    c.httpProxy = std::string(trim(either("HTTP_PROXY", "http_proxy", &c.httpProxyVariable)));
    std::string no = either("NO_PROXY", "no_proxy", nullptr);
    size_t pos = 0;
    while (pos <= no.size()) {
        size_t comma = no.find(',', pos);
        std::string_view item = trim(
            std::string_view(no).substr(pos, comma == std::string::npos ? no.npos : comma - pos));
        // Entries are stored in lower case because noProxyMatches compares them directly with the
        // lower-case host. Empty items are dropped, so "a, ,B" gives "a" and "b".
        if (!item.empty()) c.noProxy.push_back(toLowerAscii(item));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return c;
}

// The environment is read once, at the first call, and later changes to it are not seen. The
// language makes the initialization of a local static safe across threads, and the const object
// can then be shared.
const ProxyConfig& processProxyConfig() {
    static const ProxyConfig config = proxyConfigFromEnvironment();
    return config;
}

namespace {

bool noProxyMatches(const std::vector<std::string>& list, const ParsedUrl& url) {
    // Each entry is copied because the steps below cut it down, and the configuration must stay
    // unchanged.
    for (std::string entry : list) {
        if (entry == "*") return true;
        // An entry may carry a port: then only that port matches.
        int port = 0;
        size_t colon = entry.rfind(':');
        // Only a single colon can introduce a port. An IPv6 address such as "::1" has several and
        // is kept whole.
        if (colon != std::string::npos && entry.find(':') == colon) {
            std::from_chars(entry.data() + colon + 1, entry.data() + entry.size(), port);
            entry.resize(colon);
        }
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        if (port != 0 && port != url.port) continue;
        // "*.example.com" is reduced to ".example.com", so both spellings follow the same rule
        // below.
        if (entry.starts_with("*.")) entry.erase(0, 1);
        if (entry.starts_with(".")) {
            // ".example.com" matches the subdomains and the domain itself.
            if (url.host == entry.substr(1) || url.host.ends_with(entry)) return true;
        } else if (url.host == entry || url.host.ends_with("." + entry)) {
            return true;
        }
    }
    return false;
}

// Decodes in one pass, so "p%40ss" gives "p@ss" and "%2540" gives "%40". A "%" without two hex
// digits after it is kept as it stands.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
            hexDigitValue(s[i + 2]) >= 0) {
            out += char(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string formatOrigin(const ParsedUrl& url) {
    const std::string host =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return url.scheme + "://" + host + ":" + std::to_string(url.port);
}

// Splits a proxy value into scheme, credentials, host and port. The scheme is not checked against
// a list here; chooseProxy does that, since support depends on its caller.
Result<ProxyChoice> parseProxyAddress(std::string_view raw, std::string_view variable) {
    // The value may hold a password: error texts name the variable, never the value.
    auto bad = [&](const char* why) {
        return std::unexpected(
            makeError(strfmt("proxy in %.*s: %s", int(variable.size()), variable.data(), why),
                      ErrorKind::Invalid));
    };
    ProxyChoice out;
    std::string_view rest = raw;
    // A proxy given without a scheme is an HTTP proxy.
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
        out.scheme = toLowerAscii(rest.substr(0, sep));
        rest.remove_prefix(sep + 3);
    } else {
        out.scheme = "http";
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the credentials and the first colon inside them ends the user name, so
    // "me:p@s:s@proxy:3128" gives user "me", password "p@s:s" and host "proxy".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        size_t colon = userinfo.find(':');
        out.user = percentDecode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            out.password = percentDecode(userinfo.substr(colon + 1));
        }
        authority.remove_prefix(at + 1);
    }
    // Host and port read as in an address of our own.
    auto hostPort = parseUrl("http://" + std::string(authority) + "/");
    if (!hostPort) return bad("not a proxy address");
    out.host = hostPort->host;
    // Skips the colons inside an IPv6 host. Without a bracket, rfind gives npos and adding 1 wraps
    // to 0, so the whole authority is searched.
    std::string_view afterHost = authority.substr(authority.rfind(']') + 1);
    const bool portGiven = afterHost.find(':') != std::string_view::npos;
    out.port = portGiven               ? hostPort->port
               : out.scheme == "https" ? 443
               : out.scheme == "http"  ? 80
                                       : 1080;
    // Built from scheme, host and port alone, so this text carries no user name or password and
    // describeProxy can show it.
    out.url = formatOrigin(ParsedUrl{out.scheme, out.host, out.port, ""});
    return out;
}

// An empty ProxyChoice means a direct connection. The variable is picked by the scheme of the
// requested address, not by that of the proxy.
Result<ProxyChoice> chooseProxy(const ProxyConfig& config, const ParsedUrl& url,
                                std::span<const std::string_view> schemes) {
    if (isLoopbackHost(url.host)) return ProxyChoice{};
    const bool https = url.scheme == "https";
    const std::string& raw = https ? config.httpsProxy : config.httpProxy;
    const std::string& variable = https ? config.httpsProxyVariable : config.httpProxyVariable;
    // The bypass rules come before parsing, so a malformed proxy value does not stop requests that
    // would not use it.
    if (raw.empty() || noProxyMatches(config.noProxy, url)) return ProxyChoice{};
    auto proxy = parseProxyAddress(raw, variable);
    if (!proxy) return proxy;
    if (std::find(schemes.begin(), schemes.end(), proxy->scheme) == schemes.end()) {
        // Never a silent direct connection: the user asked for a proxy.
        return std::unexpected(
            makeError(strfmt("proxy in %s: the scheme \"%s\" is not supported here",
                             variable.c_str(), proxy->scheme.c_str()),
                      ErrorKind::Invalid));
    }
    return proxy;
}

// Explains in words what chooseProxy would decide, and gives nullopt when neither proxy is set.
// Its checks must be kept in step with chooseProxy. It parses the value first, so a malformed one
// is reported even for a host that bypasses the proxy.
std::optional<std::string> describeProxy(const ProxyConfig& config, const ParsedUrl& url,
                                         std::span<const std::string_view> schemes) {
    if (config.httpsProxy.empty() && config.httpProxy.empty()) return std::nullopt;
    const bool https = url.scheme == "https";
    const std::string& raw = https ? config.httpsProxy : config.httpProxy;
    const std::string& variable = https ? config.httpsProxyVariable : config.httpProxyVariable;
    if (raw.empty()) return "none (" + variable + " is not set)";
    auto proxy = parseProxyAddress(raw, variable);
    if (!proxy) return "none: " + variable + " is not a proxy address";
    std::string out = proxy->url + " from " + variable;
    if (isLoopbackHost(url.host)) return out + ", not used: the host is this machine";
    if (noProxyMatches(config.noProxy, url)) return out + ", not used: NO_PROXY names the host";
    if (std::find(schemes.begin(), schemes.end(), proxy->scheme) == schemes.end()) {
        return out + ", refused: its scheme is not supported here";
    }
    return out;
}

// Offers TLS 1.2 and 1.3 together first, then 1.2 alone for a system that refuses the pair.
// Returns the set that grant accepted, or 0 if it refused both.
unsigned long askSecureProtocols(const std::function<bool(unsigned long)>& grant) {
    for (unsigned long protocols :
         {kSecureProtocolTls12 | kSecureProtocolTls13, kSecureProtocolTls12}) {
        if (grant(protocols)) return protocols;
    }
    return 0;
}

// Returns advice to add to an error, or an empty string when there is none. A refused TLS 1.2 is
// handled before the error code is looked at, since it explains the failure whatever the code.
std::string tlsFailureNote(long code, bool tls12, bool https, unsigned major, unsigned minor) {
    if (!https) return "";
    const bool vistaOrOlder = major < 6 || (major == 6 && minor == 0);
    if (!tls12) {
        if (vistaOrOlder) {
            return "this Windows cannot use TLS 1.2, which the server requires: a newer Windows "
                   "is needed";
        }
        return "this Windows refused TLS 1.2, which the server requires: check that TLS 1.2 is "
               "not switched off in its Schannel settings";
    }
    if (code != kWinHttpSecureFailure) return "";
    std::string note =
        "the secure connection failed: check that this computer's date and time are right, that "
        "TLS 1.2 is not switched off in the Schannel settings (registry key "
        "SCHANNEL\\Protocols\\TLS 1.2\\Client, value Enabled) and that no security program "
        "intercepts HTTPS";
    // Versions 6.1 and 6.2 are Windows 7 and 8.0; 8.1 is 6.3 and does not get this addition.
    if (major == 6 && (minor == 1 || minor == 2)) {
        note += "; Windows 7 and 8.0 also need the server to offer a cipher suite they know";
    }
    return note;
}

// The views point to string literals and so stay valid for the whole run. A code not listed gives
// an empty text, which callers must be ready for.
std::string_view standardStatusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace kestrova
