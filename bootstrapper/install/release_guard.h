#pragma once
// What a build with release keys remembers between runs about the releases it accepted: the
// highest release serial and a digest of that release's signed content, kept beside the
// markers, so that an older signed answer that a server sends again, or another answer under
// the same serial, cannot take the launcher core back.
#include <cstdint>
#include <string>
#include <string_view>

#include "update/update_check.h"

namespace kestrova {

struct ReleaseKeys;

// The record in the data directory: "SERIAL DIGEST" (an older build wrote the serial alone).
struct ReleaseRecord {
    enum class State { None, Valid, Damaged };
    State state = State::None;
    std::int64_t serial = 0;
    std::string digest;   // lower-case SHA-256 hex; empty in a record of the serial alone
    std::string problem;  // why a damaged record is one
};
ReleaseRecord readReleaseRecord(std::string_view dataDir);
std::string formatReleaseRecord(std::int64_t serial, std::string_view digest);

// SHA-256 (hex) of the answer's signed text with the expiry left out: a release re-signed with
// a new expiry keeps its serial and stays the same release.
std::string releaseContentDigest(const UpdateResponse& response);

// Passes `check` through unless the build has keys and its answer is older than the one
// recorded (a lower serial, or the same serial with other content), below `floor` (the build's
// own oldest acceptable release), or the record is damaged: then the answer counts as none,
// with the reason as the error. A damaged record refuses every answer until it is removed, so
// that damage never opens the way to a rollback. Records a newer release as it accepts it.
UpdateCheckResult holdReleaseSerial(std::string_view dataDir, UpdateCheckResult check,
                                    const ReleaseKeys& keys, std::int64_t floor);

}  // namespace kestrova
