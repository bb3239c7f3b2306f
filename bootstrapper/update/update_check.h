#pragma once
// The update check: which launcher core is current and where to get it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"  // kUserAgent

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
    // Set by the publisher for builds with release keys: a release serial that only grows, and
    // the Unix time after which the answer is no longer trusted (0: none). Builds without keys
    // ignore both.
    std::int64_t ReleaseSerial = 0;
    std::int64_t Expires = 0;
    // Base64 of the publisher's signature (see release_signature.h); checked only by builds
    // with release keys.
    std::string Signature;
    // The member index of a zip core: its address and SHA-256, so that an update can fetch
    // only the members that changed. A build with release keys keeps both only when
    // IndexSignature, a signature over the answer's values and these two, verifies
    // (indexSignatureHolds); otherwise the update check clears them. Without keys they stay
    // as received.
    std::string LauncherIndexURL;
    std::string LauncherIndexHash;
    std::string IndexSignature;

    bool operator==(const UpdateResponse&) const = default;
};

// The operating system and processor the program is built for, as the server names them.
inline constexpr const char* kTargetOs = "windows";
inline constexpr const char* kTargetArch = "386";
inline constexpr const char* kUpdateCheckPath = "/api/updater/check";
inline constexpr std::chrono::milliseconds kUpdateCheckDeadline{10'000};
inline constexpr size_t kUpdateCheckMaxBody = 1'048'576;  // counted after decompression

// Always returns a record: the decoded answer, or an empty one beside the error.
struct UpdateCheckResult {
    UpdateResponse response;
    std::optional<Error> error;
    // Why the answer's member index was cleared (an accepted answer in a build with release
    // keys whose index fields are not signed); the update then takes the whole archive.
    std::optional<Error> indexDropped;
};
struct ReleaseKeys;
// Asks the distribution server (the build's base address).
UpdateCheckResult fetchUpdateInfo();
// The same against another base address and time limit (tests), with the build's release
// keys or the given ones.
UpdateCheckResult fetchUpdateInfoFrom(std::string_view baseUrl, std::chrono::milliseconds limit);
UpdateCheckResult fetchUpdateInfoFrom(std::string_view baseUrl, std::chrono::milliseconds limit,
                                      const ReleaseKeys& keys);

// Decodes the first JSON value of `body` into a record; what follows that value is not
// examined. A null value gives the empty record. Fails on malformed or cut-off JSON and on
// values of the wrong kind; the error is the decoder's, not yet wrapped.
// Keys that match no field are skipped whatever they hold (any text, any number, any depth);
// only the known fields' values are checked. A known text holding a control character
// (U+0000 to U+001F, escaped or not) is refused: such a value cannot be what was meant, and a
// NUL would cut what is fetched short of what was checked.
Result<UpdateResponse> decodeUpdateResponse(std::string_view body);

// Watches the body as it arrives and tells when its first JSON value is complete, so that
// reading can stop there. It only follows brackets and texts: whether the value is valid is
// the decoder's to say.
class UpdateBodyScanner {
  public:
    // The next bytes of the body; true once the first value is complete (then stays true).
    bool add(std::string_view piece);
    bool complete() const { return complete_; }

  private:
    bool started_ = false;
    bool complete_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    long depth_ = 0;
    std::string word_;  // a bare word at the top, as far as read
};

}  // namespace kestrova
