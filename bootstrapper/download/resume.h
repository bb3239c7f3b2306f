#pragma once
// Continuing a download that broke off: the validator that ties the parts of one file
// together, the check of a ranged answer, and the record kept beside a partial download so a
// later call (in this run or the next) can go on from where it stopped. Private to download/.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace kestrova {

// A request that fails after its range has held bytes is sent again from the next byte; this
// many failures in a row that bring nothing new fail the download.
inline constexpr int kResumeTries = 3;
// The pause before a new request of a range, doubled after each failure without new bytes.
inline constexpr std::chrono::milliseconds kResumePause{250};
// The record is rewritten at most this often while bytes arrive.
inline constexpr std::chrono::milliseconds kRecordFlushInterval{1'000};
// A record older than this is not continued (the cleanup walk removes it too).
inline constexpr std::int64_t kRecordMaxAgeSeconds = 3'600;

// The validator of an answer for "If-Range": a strong ETag, else Last-Modified, else "".
std::string validatorOf(const HttpHeaders& headers);
// The address without the cache-busting parameter that retried downloads add ("t=" and a
// number, last), so every attempt of one download names the same file.
std::string resumeIdentity(std::string_view url);

// How a ranged answer relates to the file whose part the caller holds.
enum class RangeFit {
    Fits,     // 206 with exactly the bytes asked for, of the same file
    Refused,  // not those bytes (another status, another start or end): nothing to keep from it
    Changed,  // another file: another total or another validator
};
struct RangeCheck {
    RangeFit fit = RangeFit::Fits;
    std::string error;  // why, when it does not fit
};
// `first`..`last` inclusive of a file of `total` bytes; `validator` from the first answer
// ("" when there was none: then only the bytes and the total are compared).
RangeCheck checkRangeAnswer(const HttpResponse& response, std::int64_t first, std::int64_t last,
                            std::int64_t total, std::string_view validator);

// One range of a partial download: bytes start..end (inclusive), held up to `done`
// (exclusive; start when none).
struct PartRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t done = 0;
};

// The record beside a partial download ("<destination>.resume").
struct PartialRecord {
    std::string url;        // resumeIdentity of the address
    std::string validator;  // from the first answer; never empty in a record
    std::int64_t size = 0;
    std::string sha256;          // expected digest of the whole file, lower case
    std::string file;            // the partial file's own name, beside the destination
    std::int64_t writtenAt = 0;  // Unix seconds
    std::vector<PartRange> ranges;
};

std::string partialRecordPath(std::string_view destPath);
// A name of its own for a new download file beside the destination, never one used before:
// "<destination>.<n>.part" when it may be kept, "<destination>.<n>.tmp" when it is removed on
// every way out (the cleanup walk removes any that a killed run leaves).
std::string freshDownloadPath(std::string_view destPath, bool kept);
// The path of the record's partial file, or "" when its name is not one that
// freshDownloadPath gives for this destination.
std::string recordedDownloadPath(std::string_view destPath, const PartialRecord& record);

std::string formatPartialRecord(const PartialRecord& record);
// Null when the text is not a whole, consistent record: ranges that do not tile the file in
// order, offsets outside their range, a size or validator missing.
std::optional<PartialRecord> parsePartialRecord(std::string_view text);

// Written through a temporary file and a rename, so a reader finds the old record or the new.
Status writePartialRecord(std::string_view path, const PartialRecord& record);
std::optional<PartialRecord> readPartialRecord(std::string_view path);

// What a new download must match for a record to be continued.
struct PartialWanted {
    std::string url;  // resumeIdentity
    std::string sha256;
    std::int64_t size = 0;  // -1: the answer has not come yet (checked then)
    std::string validator;  // "": not known yet (checked by If-Range and the answer)
    std::int64_t nowSeconds = 0;
};
// True when the record names this download, is young enough, and its file still holds what
// the record says.
bool recordFits(std::string_view destPath, const PartialRecord& record,
                const PartialWanted& wanted);

// Removes the record and the partial file it names (only a name of ours).
void discardPartial(std::string_view destPath);

// Replaces the destination with the finished download file.
Status moveIntoPlace(std::string_view workPath, std::string_view destPath);

// Sleeps `pause` unless the deadline passes or is cancelled first; then its error.
Status pauseUnder(const Deadline& deadline, std::chrono::milliseconds pause);

}  // namespace kestrova
