#include "update/release_signature.h"

#include <algorithm>
#include <string>

#include "base/base64.h"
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
        if (item.empty()) continue;
        result.required = true;
        const auto point = base64Decode(item);
        if (!point || point->size() != 65 || (*point)[0] != 0x04) continue;
        ReleaseKey key;
        std::copy(point->begin(), point->end(), key.begin());
        result.keys.push_back(key);
    }
    return result;
}

const ReleaseKeys& buildReleaseKeys() {
    static const ReleaseKeys keys = parseReleaseKeys(kReleaseKeys);
    return keys;
}

std::optional<std::string> canonicalSignedText(std::string_view format,
                                               std::span<const std::string> values) {
    std::string text(format);
    for (const std::string& value : values) {
        if (value.find('\n') != std::string::npos) return std::nullopt;
        text += '\n';
        text += value;
    }
    return text;
}

std::optional<std::string> updateSignedText(const UpdateResponse& r, std::string_view os,
                                            std::string_view arch) {
    const std::string values[] = {
        std::string(os), std::string(arch), r.LauncherVersion,
        r.LauncherURL,   r.LauncherHash,    std::to_string(r.LauncherSize),
        r.AsarURL,       r.AsarHash,        std::to_string(r.AsarSize),
    };
    return canonicalSignedText(kUpdateSignatureFormat, values);
}

Status verifyReleaseSignature(std::string_view text, std::string_view signature,
                              const ReleaseKeys& keys) {
    if (signature.empty()) return std::unexpected(makeError("подписи нет", ErrorKind::Invalid));
    const auto raw = base64Decode(signature);
    if (!raw || raw->size() != 64) {
        return std::unexpected(
            makeError("подпись не является 64 байтами в Base64", ErrorKind::Invalid));
    }
    const auto digest =
        digestOf(std::span<const char>(text.data(), text.size()), HashAlgorithm::Sha256);
    if (!digest) return std::unexpected(digest.error());
    for (const ReleaseKey& key : keys.keys) {
        if (verifyP256Digest(key, *digest, *raw)) return {};
    }
    return std::unexpected(
        makeError("подпись не совпадает ни с одним ключом выпуска", ErrorKind::Invalid));
}

Status checkUpdateSignature(const UpdateResponse& response, const ReleaseKeys& keys) {
    if (!keys.required) return {};
    // Without hashes the signature would vouch for nothing that is downloaded.
    if (response.LauncherHash.empty() || response.AsarHash.empty()) {
        return std::unexpected(makeError("в подписанном ответе нет хешей", ErrorKind::Invalid));
    }
    const auto text = updateSignedText(response, kTargetOs, kTargetArch);
    if (!text) {
        return std::unexpected(
            makeError("поле ответа содержит перевод строки", ErrorKind::Invalid));
    }
    return verifyReleaseSignature(*text, response.Signature, keys);
}

}  // namespace kestrova
