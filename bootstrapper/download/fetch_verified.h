#pragma once
// Fetches one file and checks it before anyone uses it: the size, the digest, and a check of
// the caller's own, with a few attempts that defeat caches. Every download of the program that
// is verified goes through here (the core archive, app.asar, the bootstrapper's own build).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova {

struct DownloadArrivals;

// How the expected digest is written, which also says how it compares.
enum class DigestAlgorithm {
    Sha256Hex,     // SHA-256, hexadecimal, compared without regard to letter case
    Sha512Base64,  // SHA-512, standard Base64 with padding, compared byte for byte
};

// How attempts after the first change the address so that no cache answers them.
enum class CacheBusting {
    JoinQuery,    // "t=<unix seconds>" after "&" when the address holds a "?", else after "?"
    AlwaysQuery,  // "?t=<unix seconds>", even after a query
};

// How the file is requested.
enum class FetchTransport {
    // downloadFileWithProgress: HEAD probe, byte ranges, the progress line with `label`.
    Engine,
    // One GET without header fields of our own and without progress, bounded by
    // `plainDeadline`; the file is created with `plainMode`.
    PlainGet,
};

struct VerifiedFetch {
    std::string url;       // the first attempt's address, used as given
    std::string destPath;  // its directory must exist
    std::string label;     // the progress line's name of the file
    // Checked when greater than 0; nothing beyond it is downloaded (download.h, maxSize).
    std::int64_t size = 0;
    // Without a size: the most the file may hold (0: no bound).
    std::int64_t limit = 0;
    DigestAlgorithm algorithm = DigestAlgorithm::Sha256Hex;
    std::string digest;  // checked when not empty
    int attempts = 1;
    CacheBusting cacheBusting = CacheBusting::JoinQuery;
    // Prints "» Повторная попытка загрузки (%d/%d)..." before each attempt after the first.
    bool announceRetries = false;
    FetchTransport transport = FetchTransport::Engine;
    std::chrono::milliseconds plainDeadline{120'000};
    unsigned plainMode = 0755;
    // Runs after the size and digest checks; its error fails the attempt as it stands.
    std::function<Status(const std::string& path)> check;
    // Keeps a failed attempt's partial download for the next attempt or start to go on from
    // (download.h); only with a SHA-256, which then decides whether anything resumed is whole.
    bool keepPartial = false;
    // For readers that follow the download (download.h): they are told of every byte.
    DownloadArrivals* arrivals = nullptr;
    std::int64_t tailFirst = 0;
    // Called when an attempt's file failed its checks, before it is removed: whoever read it
    // must let go of it (on Windows a file still open keeps its name until it is closed).
    std::function<void()> rejected;
    // Called when an attempt's download has ended well, before its checks: the caller may
    // start what must follow the download while the digest is still being computed.
    std::function<void()> downloaded;
    // The file's digest when someone computed it while it arrived, written as `digest` is;
    // nothing when nobody did (then it is computed from the file).
    std::function<std::optional<std::string>()> knownDigest;
    // The error a failed attempt ends with: the download's error wrapped in `downloadError`
    // ("%w" for the cause), or a digest mismatch by `digestError` (expected, then computed;
    // empty when it could not be computed).
    const char* downloadError = "ошибка загрузки: %w";
    const char* digestError = "контрольная сумма не совпадает: ожидалось %s, получено %s";
};

// Makes up to `attempts` attempts, without pauses, and stops at the first whose file passes
// every check. The destination is removed after each failed attempt, so on failure it is gone;
// the error is the last attempt's.
Status fetchVerified(const VerifiedFetch& fetch);

// The address of a retry made at `unixSeconds`.
std::string cacheBustedUrl(std::string_view url, long long unixSeconds,
                           CacheBusting how = CacheBusting::JoinQuery);

}  // namespace kestrova
