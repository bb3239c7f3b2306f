#pragma once
// What each backend of the shared HTTP client provides (libcurl in http_client_curl.cpp,
// WinHTTP in http_client_winhttp.cpp). The request policy sits above it, once, in
// http_client.cpp: the redirect chain and its count, the address check of every hop, the
// Referer, the offer of gzip and the decoding, the reading away of a redirect's body, the
// response and the request's name in every error. Only net/ includes this header.
//
// A transfer serves one request, one hop after another, on one thread at a time. Its errors
// carry the backend's own text (the driver names the request): ErrorKind::Timeout or Cancelled
// from the deadline or a limit of the client, Invalid for a proxy that cannot be used, Other
// for the rest. Once the deadline has passed or was cancelled, every call fails with its error.
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "net/http_url.h"

namespace kestrova {

struct HttpTransfer;  // each backend defines it
struct HttpTransferDeleter {
    void operator()(HttpTransfer* transfer) const noexcept;
};
using HttpTransferPtr = std::unique_ptr<HttpTransfer, HttpTransferDeleter>;

// One hop as it goes out: its header fields are complete (the driver has added the Referer
// and the offer of gzip), and the backend sends them as given.
struct HttpHop {
    const std::string& method;
    const std::string& url;
    const ParsedUrl& parsed;
    const HttpHeaders& headers;
};

// The head of the hop's final answer (interim 1xx answers skipped).
struct HttpHopHead {
    int status = 0;
    std::string statusText;  // as sent; may be empty
    HttpHeaders headers;
    int httpVersion = 11;  // 10, 11 or 20
};

// A transfer under `deadline` with these settings; cancelling the deadline wakes its waits.
Result<HttpTransferPtr> openTransfer(Deadline& deadline, const HttpClientSettings& settings);
// Sends one hop and waits for its head, within the connection set-up and head time-outs.
Result<HttpHopHead> sendHop(HttpTransfer& transfer, const HttpHop& hop);
// Reads the current hop's body as it came (no decoding) into `out`; 0 at its end. A body
// shorter than its announced length is an error.
Result<size_t> readHop(HttpTransfer& transfer, std::span<char> out);
// Ends the current hop, whatever of its body is left, before the next hop is sent.
void finishHop(HttpTransfer& transfer);

}  // namespace kestrova
