/*
 * Holds each accepted answer against a record of the release taken before. The record is read from
 * the data directory, and the larger of its serial and the build's floor becomes the lowest serial
 * allowed. An answer that passes is then compared by content digest when the serials are equal,
 * and the record is rewritten only if the answer adds something to it. Reading, formatting and
 * digesting must stay in step, because a later run compares what this one wrote.
 */
#include "install/release_guard.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/base64.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "files/sha.h"
#include "install/freshness.h"
#include "install/markers.h"
#include "update/release_signature.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

ReleaseRecord damaged(std::string problem) {
    return {.state = ReleaseRecord::State::Damaged, .problem = std::move(problem)};
}

}  // namespace

ReleaseRecord readReleaseRecord(std::string_view dataDir) {
    const std::string path = joinPath({dataDir, kReleaseSerialFile});
    const auto kind = entryKind(path);
    // Only a file known to be missing means no record; when its kind can't be determined, it
    // counts as damaged.
    if (kind && *kind == EntryKind::Missing) return {};
    if (!kind) return damaged(kind.error().message);
    if (*kind != EntryKind::File) return damaged("это не файл");
    const auto text = readMarker(path);
    if (!text) return damaged("не читается");
    // A line end that an editor adds is no damage.
    const std::string_view content = trimSpace(*text);
    // Without a blank, find gives npos and the whole content is taken as the serial.
    const size_t blank = content.find(' ');
    const std::string_view digits = content.substr(0, blank);
    ReleaseRecord record{.state = ReleaseRecord::State::Valid};
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), record.serial);
    // The number must fill the whole field: "12x" parses as 12 but stops early, so it is damaged.
    // The sign needs its own test because from_chars accepts "-5".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        record.serial < 0 || record.serial > kMaxReleaseSerial) {
        return damaged(strfmt("\"%s\" — не номер выпуска", std::string(digits).c_str()));
    }
    if (blank != std::string_view::npos) {
        record.digest = toLowerAscii(content.substr(blank + 1));
        if (!isSha256Hex(record.digest)) return damaged("хеш выпуска не SHA-256");
    }
    return record;
}

std::string formatReleaseRecord(std::int64_t serial, std::string_view digest) {
    return std::to_string(serial) + " " + std::string(digest);
}

// Works on a copy, so the caller's answer keeps its expiry. An empty result means no digest could
// be formed.
std::string releaseContentDigest(const UpdateResponse& response) {
    UpdateResponse content = response;
    content.Expires = 0;
    const auto text = updateSignedText(content, kTargetOs, kTargetArch);
    if (!text) return {};
    const auto digest =
        digestOf(std::span<const char>(text->data(), text->size()), HashAlgorithm::Sha256);
    return digest ? hexEncode(*digest) : std::string();
}

UpdateCheckResult holdReleaseSerial(std::string_view dataDir, UpdateCheckResult check,
                                    const ReleaseKeys& keys, std::int64_t floor) {
    // A failed check keeps its own error, and the record is neither read nor written.
    if (!keys.required || check.error) return check;
    const auto refuse = [](std::string why) {
        return UpdateCheckResult{UpdateResponse{},
                                 makeError("ответ API отклонён: " + why, ErrorKind::Invalid)};
    };
    const ReleaseRecord record = readReleaseRecord(dataDir);
    if (record.state == ReleaseRecord::State::Damaged) {
        return refuse(strfmt("запись принятого выпуска %s повреждена (%s)",
                             std::string(kReleaseSerialFile).c_str(), record.problem.c_str()));
    }
    // With no record the serial is 0. With 40 recorded and a floor of 42, answer 41 is refused and
    // 42 accepted.
    const std::int64_t least = std::max(record.serial, floor);
    const std::int64_t serial = check.response.ReleaseSerial;
    if (serial < least) {
        return refuse(strfmt("выпуск %lld старше уже принятого %lld",
                             static_cast<long long>(serial), static_cast<long long>(least)));
    }
    const std::string digest = releaseContentDigest(check.response);
    if (record.state == ReleaseRecord::State::Valid && serial == record.serial &&
        !record.digest.empty() && record.digest != digest) {
        return refuse(
            strfmt("выпуск %lld уже принят с другим содержимым", static_cast<long long>(serial)));
    }
    // A record "42" gains its digest when answer 42 comes again; an equal serial with an equal
    // digest writes nothing.
    if (record.state == ReleaseRecord::State::None || serial > record.serial ||
        record.digest.empty()) {
        writeMarker(joinPath({dataDir, kReleaseSerialFile}), formatReleaseRecord(serial, digest));
    }
    return check;
}

}  // namespace kestrova
