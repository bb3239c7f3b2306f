// The parts of the shared HTTP client that both backends share.
#include "net/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace kestrova {

namespace {

std::mutex gSettingsMu;
HttpClientSettings gSettings;

}  // namespace

void setHttpClientSettings(const HttpClientSettings& settings) {
    std::lock_guard lock(gSettingsMu);
    gSettings = settings;
}

HttpClientSettings httpClientSettings() {
    std::lock_guard lock(gSettingsMu);
    return gSettings;
}

Deadline::Deadline(std::chrono::milliseconds limit)
    : expiry_(std::chrono::steady_clock::now() + limit) {}

void Deadline::cancel() {
    cancelled_.store(true, std::memory_order_release);
    // Wakers run under the lock, so that once removeWaker returns none of them is running.
    std::lock_guard lock(mu_);
    for (auto& [id, wake] : wakers_) wake();
}

Status Deadline::check() const {
    if (cancelled()) return std::unexpected(makeError("request cancelled", ErrorKind::Cancelled));
    if (expired()) {
        return std::unexpected(makeError("request deadline exceeded", ErrorKind::Timeout));
    }
    return {};
}

std::chrono::milliseconds Deadline::remaining() const {
    if (cancelled()) return std::chrono::milliseconds(0);
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(expiry_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::uint64_t Deadline::addWaker(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    std::uint64_t id = nextId_++;
    wakers_.emplace_back(id, std::move(wake));
    return id;
}

void Deadline::removeWaker(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
}

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (equalFoldAscii(h.name, name)) return h.value;
    }
    return std::nullopt;
}

void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
    removeHeader(headers, name);
    headers.push_back({std::string(name), std::string(value)});
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
    std::erase_if(headers,
                  [name](const HttpHeaderField& h) { return equalFoldAscii(h.name, name); });
}

std::int64_t announcedLength(const HttpHeaders& headers) {
    const auto len = findHeader(headers, "Content-Length");
    if (!len || len->empty()) return -1;
    char* end = nullptr;
    const long long v = std::strtoll(len->c_str(), &end, 10);
    return end && *end == 0 && v >= 0 ? v : -1;
}

void markBodyDecoded(HttpResponse& response) {
    response.contentLength = -1;
    removeHeader(response.headers, "Content-Encoding");
    removeHeader(response.headers, "Content-Length");
}

Result<std::string> readBody(HttpResponse& response, size_t limit) {
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buf, limit - out.size());
        Result<size_t> n = response.read(std::span<char>(buf, want));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

}  // namespace kestrova
