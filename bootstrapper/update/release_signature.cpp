/*
 * Decides whether an update answer was signed by a release key. The answer's fields are joined
 * into one newline-separated text, hashed with SHA-256 and checked as ECDSA P-256 against the
 * configured keys until one matches. The update and its archive index carry separate signatures
 * over different texts, the index text extending the same list of values. When no key is
 * configured, both checks pass without looking at the answer.
 */
#include "update/release_signature.h"

#include <algorithm>
#include <string>

#include "base/base64.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "buildinfo.h"
#include "files/sha.h"
#include "update/update_check.h"

namespace kestrova {

namespace {

bool isKeySeparator(char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

ReleaseKeys parseReleaseKeys(std::string_view setting) {
    ReleaseKeys result;
    while (!setting.empty()) {
        size_t start = 0;
        while (start < setting.size() && isKeySeparator(setting[start])) ++start;
        size_t end = start;
        while (end < setting.size() && !isKeySeparator(setting[end])) ++end;
        const std::string_view item = setting.substr(start, end - start);
        setting.remove_prefix(end);
        // Trailing separators leave an empty item, which must not switch the signature requirement
        // on.
        if (item.empty()) continue;
        // Set before the key is decoded, so a setting holding only malformed keys still demands a
        // signature. The key list is then empty and verification refuses every answer, rather than
        // a typing error turning the check off.
        result.required = true;
        const auto point = base64Decode(item);
        // An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates, 65
        // bytes in all.
        if (!point || point->size() != 65 || (*point)[0] != 0x04) continue;
        ReleaseKey key;
        std::copy(point->begin(), point->end(), key.begin());
        result.keys.push_back(key);
    }
    return result;
}

const ReleaseKeys& buildReleaseKeys() {
    // Parsed once, at the first call; later calls return the same object.
    static const ReleaseKeys keys = parseReleaseKeys(kReleaseKeys);
    return keys;
}

std::optional<std::string> canonicalSignedText(std::string_view format,
                                               std::span<const std::string> values) {
    std::string text(format);
    for (const std::string& value : values) {
        // The newline is the only boundary between values. If one could contain it, "a\nb" then
        // "c" would produce the same text as "a" then "b\nc", and one signature would cover both.
        if (value.find('\n') != std::string::npos) return std::nullopt;
        text += '\n';
        text += value;
    }
    return text;
}

namespace {

std::vector<std::string> updateSignedValues(const UpdateResponse& r, std::string_view os,
                                            std::string_view arch) {
    // The order and decimal formatting are part of the signed bytes, so any change here must be
    // matched by the signer or existing signatures stop verifying.
    return {
        std::string(os),
        std::string(arch),
        r.LauncherVersion,
        r.LauncherURL,
        r.LauncherHash,
        std::to_string(r.LauncherSize),
        r.AsarURL,
        r.AsarHash,
        std::to_string(r.AsarSize),
        std::to_string(r.ReleaseSerial),
        std::to_string(r.Expires),
    };
}

}  // namespace

std::optional<std::string> updateSignedText(const UpdateResponse& r, std::string_view os,
                                            std::string_view arch) {
    return canonicalSignedText(kUpdateSignatureFormat, updateSignedValues(r, os, arch));
}

std::optional<std::string> updateIndexSignedText(const UpdateResponse& r, std::string_view os,
                                                 std::string_view arch) {
    // The index address and hash follow the eleven shared values, which ties the index to this
    // same release, system and architecture.
    std::vector<std::string> values = updateSignedValues(r, os, arch);
    values.push_back(r.LauncherIndexURL);
    values.push_back(r.LauncherIndexHash);
    return canonicalSignedText(kUpdateIndexSignatureFormat, values);
}

Status verifyReleaseSignature(std::string_view text, std::string_view signature,
                              const ReleaseKeys& keys) {
    if (signature.empty()) return std::unexpected(makeError("подписи нет", ErrorKind::Invalid));
    const auto raw = base64Decode(signature);
    // The signature is the raw pair of two 32-byte numbers, not a DER structure.
    if (!raw || raw->size() != 64) {
        return std::unexpected(
            makeError("подпись не является 64 байтами в Base64", ErrorKind::Invalid));
    }
    const auto digest =
        digestOf(std::span<const char>(text.data(), text.size()), HashAlgorithm::Sha256);
    if (!digest) return std::unexpected(digest.error());
    bool unavailable = false;
    for (const ReleaseKey& key : keys.keys) {
        const SignatureCheck verdict = verifyP256Digest(key, *digest, *raw);
        if (verdict == SignatureCheck::Valid) return {};
        // Remembered rather than returned at once, because a later key may still match. It only
        // selects the error message when none does.
        unavailable = unavailable || verdict == SignatureCheck::Unavailable;
    }
    if (unavailable) {
        return std::unexpected(
            makeError("подпись нельзя проверить на этой системе (нет ECDSA P-256 в BCrypt)",
                      ErrorKind::Invalid));
    }
    return std::unexpected(
        makeError("подпись не совпадает ни с одним ключом выпуска", ErrorKind::Invalid));
}

bool isSha256Hex(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return hexDigitValue(c) >= 0; });
}

bool isSha512Base64(std::string_view text) {
    const auto raw = base64Decode(text);
    return raw && raw->size() == 64;
}

std::string formatUtcMinute(std::int64_t unixSeconds) {
    // Days to a civil date (proleptic Gregorian), exact for any 64-bit day count we meet.
    std::int64_t days = unixSeconds / 86400, rest = unixSeconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and rest
    // -1, corrected to day -1 and 86399, which is 23:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Days are recounted from 0000-03-01. With years starting in March the leap day comes last, so
    // month lengths follow one formula.
    const std::int64_t z = days + 719468;
    // An era is 400 years, 146097 days. Subtracting 146096 first makes the division round down for
    // negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // For 2000-02-29, day 11016, z is 730484, era 4 and doe 146096. That gives yoe 399, doy 365
    // and mp 11, hence day 29 and month 2.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 399 + 1600 + 1
    // = 2000.
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    return strfmt("%04lld-%02lld-%02lld %02lld:%02lld UTC", (long long)year, (long long)month,
                  (long long)day, (long long)(rest / 3600), (long long)(rest % 3600 / 60));
}

Status checkUpdateSignature(const UpdateResponse& response, const ReleaseKeys& keys,
                            std::int64_t nowUnix) {
    if (!keys.required) return {};
    // Without hashes the signature would vouch for nothing that is downloaded; a hash that is
    // not one (" ", a truncated value) would switch the digest check off just the same.
    if (!isSha256Hex(response.LauncherHash) || !isSha256Hex(response.AsarHash)) {
        return std::unexpected(
            makeError("в подписанном ответе нет хешей SHA-256", ErrorKind::Invalid));
    }
    // The system and architecture come from this build, not from the answer, so an answer signed
    // for another platform fails verification.
    const auto text = updateSignedText(response, kTargetOs, kTargetArch);
    if (!text) {
        return std::unexpected(
            makeError("поле ответа содержит перевод строки", ErrorKind::Invalid));
    }
    if (Status verified = verifyReleaseSignature(*text, response.Signature, keys); !verified) {
        return verified;
    }
    // Serials from 1 to kMaxReleaseSerial inclusive pass. In the expiry test that follows, zero or
    // a negative Expires means no expiry, and the exact second of Expires already counts as
    // expired.
    if (response.ReleaseSerial < 1 || response.ReleaseSerial > kMaxReleaseSerial) {
        return std::unexpected(makeError(strfmt("номер выпуска %lld вне допустимого диапазона",
                                                static_cast<long long>(response.ReleaseSerial)),
                                         ErrorKind::Invalid));
    }
    // Checked after the signature, so that only a genuine expiry is reported as one.
    if (response.Expires > 0 && nowUnix >= response.Expires) {
        return std::unexpected(makeError(
            strfmt("срок действия ответа истёк %s", formatUtcMinute(response.Expires).c_str()),
            ErrorKind::Invalid));
    }
    return {};
}

Status checkUpdateSignature(const UpdateResponse& response, const ReleaseKeys& keys) {
    // The clock gives nanoseconds, while Expires is compared in whole seconds.
    return checkUpdateSignature(response, keys, unixNanos() / 1'000'000'000);
}

Status checkIndexSignature(const UpdateResponse& response, const ReleaseKeys& keys) {
    if (!keys.required) return {};
    // Both fields empty means the answer offers no index, which gets its own message; a
    // half-filled pair is refused separately below.
    if (response.LauncherIndexURL.empty() && response.LauncherIndexHash.empty()) {
        return std::unexpected(makeError("в ответе нет индекса архива", ErrorKind::Invalid));
    }
    // An address without a digest would let the server hand over any index.
    if (response.LauncherIndexURL.empty() || !isSha256Hex(response.LauncherIndexHash)) {
        return std::unexpected(makeError("в ответе нет адреса индекса архива или его хеша SHA-256",
                                         ErrorKind::Invalid));
    }
    const auto text = updateIndexSignedText(response, kTargetOs, kTargetArch);
    if (!text) {
        return std::unexpected(
            makeError("поле ответа содержит перевод строки", ErrorKind::Invalid));
    }
    // Checks IndexSignature, not Signature. The serial and expiry are part of the signed text, but
    // their values are judged only in checkUpdateSignature.
    return verifyReleaseSignature(*text, response.IndexSignature, keys);
}

bool indexSignatureHolds(const UpdateResponse& response, const ReleaseKeys& keys) {
    // Drops the reason for a refusal, and is also true when no keys are required.
    return checkIndexSignature(response, keys).has_value();
}

}  // namespace kestrova
