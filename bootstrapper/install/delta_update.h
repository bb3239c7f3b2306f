#pragma once
// Updates that fetch only what changed. Beside a zip release the publisher writes a member
// index (install/core_index.h), which the update check's answer names with its SHA-256 (a
// build with release keys takes both only when they are signed). The index stands for the
// archive's central directory and adds each member's SHA-256: an installed file that already
// holds a member's content stays as it is, and only the records of the other members are
// fetched, as byte ranges of the published archive, unpacked into the staging directory and
// checked against the index. The install is then committed as any other: only the changed
// files are moved into "core", and the files only the previous release had are removed.
//
// Every way this cannot go (no usable index, a server that garbles ranges, a member that fails
// its checks, more than half of the archive to fetch) is an error that says why; the caller
// then downloads the whole archive, once.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/extract.h"
#include "install/staged_install.h"
#include "update/update_check.h"

namespace kestrova {

// Records closer than this are fetched in one request: a request costs more than the bytes.
inline constexpr std::int64_t kDeltaMergeGap = 64 * 1024;

struct DeltaOptions {
    // The archive's address: the answer's, or the default one when the answer names none.
    std::string archiveUrl;
    // The signed size of the archive; 0 when none is signed.
    std::int64_t signedSize = 0;
    ExtractProgressFn progress;
    // Called once the changed records are on the disk, before they are unpacked.
    std::function<void()> fetched;
};

// True when the answer names an index for a zip release: the fields are there and the digest
// is one.
bool deltaOffered(const UpdateResponse& info, bool tarGz);

// What the staging holds when the changed members are staged.
struct StagedDelta {
    CoreFileList release;      // every file of the new release, with its size and SHA-256
    std::int64_t fetched = 0;  // bytes of the archive fetched
    size_t changed = 0;        // files staged
};

// Fetches the index, compares it with the installed core (size, the list's digest, and each
// file's content hashed again, so that a damaged file counts as changed), fetches the changed
// members' records and unpacks them into an emptied staging directory, telling `digests` what
// each staged file holds. On failure the staging directory may hold anything: the caller
// removes it.
Result<StagedDelta> stageChangedMembers(std::string_view dataDir, const UpdateResponse& info,
                                        StagedDigests& digests, const DeltaOptions& options = {});

}  // namespace kestrova
