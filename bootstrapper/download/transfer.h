#pragma once
// What the two download paths share for one call: the options and the file's identity.
// Private to download/.
#include <cstdint>
#include <string>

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

// The parallel path. `validator` is the probe's ("" when none: nothing is resumed). `shown`
// receives the most the progress line showed, which a stream that follows does not go below.
Status downloadRanges(const DownloadJob& job, std::int64_t total, int ranges,
                      const std::string& validator, std::int64_t* shown = nullptr);

}  // namespace kestrova
