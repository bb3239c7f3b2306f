#pragma once
// The update check: which launcher core is current and where to get it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrova {

struct UpdateResponse {
    std::string LauncherVersion;
    std::string LauncherURL;
    std::string LauncherHash;
    std::int64_t LauncherSize = 0;
    std::string AsarURL;
    std::string AsarHash;
    std::int64_t AsarSize = 0;
    std::string JavaURL;
    std::string JavaHash;

    bool operator==(const UpdateResponse&) const = default;
};

// Always returns a record: the decoded answer, or an empty one beside the error.
struct UpdateCheckResult {
    UpdateResponse response;
    std::optional<Error> error;
};
UpdateCheckResult fetchUpdateInfo();

}  // namespace kestrova
