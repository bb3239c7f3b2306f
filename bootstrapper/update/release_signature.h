#pragma once
// Publisher signatures over the update check's answer and "latest.yml": ECDSA P-256 with
// SHA-256, raw r‖s in Base64, over a canonical text of the values the program acts on. A build
// without release keys checks nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace kestrova {

struct UpdateResponse;

// The first line of each canonical text names what is signed and the text's version.
// Version 2 of the answer's text adds the release serial and the expiry time; answers signed
// in version 1 no longer verify, so none of them can be replayed.
inline constexpr std::string_view kUpdateSignatureFormat = "kestrova-update-signature-v2";
// Version 3 adds the member index's address and SHA-256. It is signed apart (indexSignature),
// so that builds that know only version 2 keep verifying `signature` as before.
inline constexpr std::string_view kUpdateIndexSignatureFormat = "kestrova-update-signature-v3";
inline constexpr std::string_view kManifestSignatureFormat = "kestrova-manifest-signature-v1";

// Release serials run from 1 to 2^53 - 1: the publisher's time-based serials fit many times
// over, every tool reads them as exact numbers, and a serial at the top of a 64-bit range, once
// accepted, would refuse every later release for good.
inline constexpr std::int64_t kMaxReleaseSerial = (std::int64_t{1} << 53) - 1;

// A public key: the uncompressed P-256 point, 0x04 followed by X and Y.
using ReleaseKey = std::array<unsigned char, 65>;

struct ReleaseKeys {
    // Set when the build names any key: then every answer and manifest must be signed. A
    // malformed key still sets it and verifies nothing, so a bad setting fails closed.
    bool required = false;
    std::vector<ReleaseKey> keys;
};

// The build setting: Base64 keys (88 characters each) separated by commas, semicolons or
// white space.
ReleaseKeys parseReleaseKeys(std::string_view setting);
// The keys this program was built with.
const ReleaseKeys& buildReleaseKeys();

// The format line and the values, one per line, joined by LF without a final line end. Nothing
// when a value holds a LF, which would let two different records give the same text.
std::optional<std::string> canonicalSignedText(std::string_view format,
                                               std::span<const std::string> values);

// The update check's canonical text: the format line, the system and processor the request
// named, then launcherVersion, launcherUrl, launcherHash, launcherSize, asarUrl, asarHash,
// asarSize, releaseSerial and expires as decoded (texts as they are, numbers in decimal, empty
// texts and 0 for missing keys).
std::optional<std::string> updateSignedText(const UpdateResponse& response, std::string_view os,
                                            std::string_view arch);

// The text indexSignature covers: version 3's format line, the values of updateSignedText,
// then launcherIndexUrl and launcherIndexHash.
std::optional<std::string> updateIndexSignedText(const UpdateResponse& response,
                                                 std::string_view os, std::string_view arch);

// Succeeds when `signature` (Base64 of r‖s) verifies over `text` under one of the keys.
Status verifyReleaseSignature(std::string_view text, std::string_view signature,
                              const ReleaseKeys& keys);

// A SHA-256 as the answer gives it: exactly 64 hexadecimal digits, either case.
bool isSha256Hex(std::string_view text);
// A SHA-512 as "latest.yml" gives it: standard Base64 of exactly 64 bytes.
bool isSha512Base64(std::string_view text);

// The update check's answer is usable: always when no key is required; otherwise when both
// hashes are well-formed SHA-256 values, its signature verifies, its release serial lies
// within 1..kMaxReleaseSerial and it has not expired at `nowUnix` (seconds). The error says
// why not.
Status checkUpdateSignature(const UpdateResponse& response, const ReleaseKeys& keys,
                            std::int64_t nowUnix);
// The same at the wall clock's time.
Status checkUpdateSignature(const UpdateResponse& response, const ReleaseKeys& keys);

// Whether an answer that passed checkUpdateSignature may keep its member index: always when no
// key is required; otherwise only when it names the index's address and a well-formed SHA-256
// and IndexSignature verifies over updateIndexSignedText under one of the keys. When it does
// not hold, the caller clears both index fields and the answer stands without them. The error
// says why not.
Status checkIndexSignature(const UpdateResponse& response, const ReleaseKeys& keys);
bool indexSignatureHolds(const UpdateResponse& response, const ReleaseKeys& keys);

// "2026-12-15 20:30 UTC": how the expiry is shown to the player.
std::string formatUtcMinute(std::int64_t unixSeconds);

// What the platform's ECDSA P-256 verification of a SHA-256 digest (32 bytes) with a 64-byte
// r‖s signature found. Unavailable when the platform cannot verify at all.
enum class SignatureCheck { Valid, Invalid, Unavailable };
SignatureCheck verifyP256Digest(const ReleaseKey& key, std::span<const unsigned char> digest,
                                std::span<const unsigned char> signature);

}  // namespace kestrova
