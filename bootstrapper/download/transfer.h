#pragma once
// What the two download paths share for one call: the options and the file's identity.
// Private to download/.
#include <cstdint>
#include <string>
#include <string_view>

#include "download/download.h"

namespace kestrova {

struct DownloadJob {
    std::string url;
    std::string destPath;
    std::string label;
    DownloadOptions options;
    std::string identity;  // resumeIdentity(url)

    // A partial download is kept across calls only when its digest can be checked at the end.
    bool keeps() const { return options.keepPartial && !options.expectedSha256.empty(); }
};

// What a HEAD probe found: the length of a 200 answer (-1 when unknown), whether the server
// serves the file in byte ranges, and its validator.
struct Probe {
    std::int64_t rangedLength = -1;  // the length when the parallel path applies, else -1
    std::int64_t length = -1;
    bool ranged = false;
    std::string validator;
};
Probe probeFile(std::string_view url);

// The parallel path. `validator` is the probe's ("" when none: nothing is resumed). `shown`
// receives the most the progress line showed, which a stream that follows does not go below.
Status downloadRanges(const DownloadJob& job, std::int64_t total, int ranges,
                      const std::string& validator, std::int64_t* shown = nullptr);

}  // namespace kestrova
