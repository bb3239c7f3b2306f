/*
 * Decides whether a broken-off download may go on, and keeps the small text record that lets it. A
 * download's answer yields a validator, and checkRangeAnswer holds each later ranged answer
 * against it. Progress goes to disk through formatPartialRecord and comes back through
 * parsePartialRecord, which accepts a whole, consistent text or nothing. Before old bytes are
 * reused, recordFits compares the record with the wanted download and with the partial file
 * itself; discardPartial removes both. The work file's name ties these together: freshDownloadPath
 * makes it, and recordedDownloadPath accepts no other form.
 */
#include "download/resume.h"

#include <atomic>
#include <charconv>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "files/file_io.h"
#include "files/small_file.h"

namespace kestrova {

namespace {

// Compared as a whole line when a record is read, so changing this text makes each record already
// on disk unreadable, and its download starts over.
constexpr std::string_view kRecordHeader = "kestrova-partial-download 1";
// A record names a few ranges; a longer file is not one of ours.
constexpr std::size_t kPartialRecordReadLimit = 65'536;

// The whole text must be one number: from_chars stops at the first foreign character, so "12x"
// leaves `end` short and gives null. Empty, negative and overflowing input gives null too.
std::optional<std::int64_t> parseCount(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) {
        return std::nullopt;
    }
    return value;
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The destination's directory part (with its separator) and its own name.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) return {{}, path};
    return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

}  // namespace

// The ETag keeps its quotes, because checkRangeAnswer tells an ETag from a date by the leading
// quote.
std::string validatorOf(const HttpHeaders& headers) {
    // A weak ETag may not be used with If-Range: only a strong one names the exact bytes.
    if (auto etag = findHeader(headers, "ETag");
        etag && !etag->empty() && !etag->starts_with("W/")) {
        return *etag;
    }
    if (auto modified = findHeader(headers, "Last-Modified"); modified && !modified->empty()) {
        return *modified;
    }
    return {};
}

// Only the last parameter is looked at: "f.bin?v=2&t=17" becomes "f.bin?v=2", while
// "f.bin?t=17&v=2" and "f.bin?t=x" stay whole.
std::string resumeIdentity(std::string_view url) {
    const auto cut = url.find_last_of("?&");
    if (cut == std::string_view::npos) return std::string(url);
    const std::string_view param = url.substr(cut + 1);
    if (!param.starts_with("t=") || !allDigits(param.substr(2))) return std::string(url);
    return std::string(url.substr(0, cut));
}

RangeCheck checkRangeAnswer(const HttpResponse& response, std::int64_t first, std::int64_t last,
                            std::int64_t total, std::string_view validator) {
    // Checked before the status: a server that finds the If-Range validator outdated answers 200
    // with the new file, and that must come out as Changed, not as Refused.
    if (!validator.empty()) {
        // Compared with the answer's validator of the same kind: an ETag starts with a quote.
        const auto theirs =
            findHeader(response.headers, validator.starts_with('"') ? "ETag" : "Last-Modified");
        // An answer without that header is not rejected here; the status and Content-Range below
        // still decide.
        if (theirs && *theirs != validator) {
            return {RangeFit::Changed, strfmt("the file changed on the server (%s, was %s)",
                                              theirs->c_str(), std::string(validator).c_str())};
        }
    }
    if (response.statusCode != 206) {
        return {RangeFit::Refused,
                strfmt("expected 206 Partial Content, got HTTP %d", response.statusCode)};
    }
    // "bytes 100-199/1000" gives a=100, b=199, t=1000. A missing header or an unknown total ("*")
    // leaves `t` empty, which ends in Refused below.
    const std::string range = findHeader(response.headers, "Content-Range").value_or("");
    // "bytes FIRST-LAST/TOTAL"
    std::optional<std::int64_t> a, b, t;
    if (range.starts_with("bytes ")) {
        const std::string_view rest = std::string_view(range).substr(6);
        const auto dash = rest.find('-');
        const auto slash = rest.find('/');
        if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
            a = parseCount(trimSpace(rest.substr(0, dash)));
            b = parseCount(trimSpace(rest.substr(dash + 1, slash - dash - 1)));
            t = parseCount(trimSpace(rest.substr(slash + 1)));
        }
    }
    // The total goes first, since another total means another file, whatever range came with it.
    if (t && *t != total) {
        return {RangeFit::Changed,
                strfmt("the file changed on the server (Content-Range %s for %lld bytes)",
                       range.c_str(), static_cast<long long>(total))};
    }
    if (!a || !b || !t || *a != first || *b != last) {
        return {RangeFit::Refused,
                strfmt("Content-Range %s does not answer bytes=%lld-%lld", range.c_str(),
                       static_cast<long long>(first), static_cast<long long>(last))};
    }
    return {};
}

std::string partialRecordPath(std::string_view destPath) {
    return std::string(destPath) + ".resume";
}

// recordedDownloadPath takes these names apart again, so the two must change together. A "tmp"
// name does not pass there, so such a file is never continued.
std::string freshDownloadPath(std::string_view destPath, bool kept) {
    // The time alone could repeat within one clock tick; the counter cannot.
    static std::atomic<std::uint32_t> serial{0};
    const auto n = static_cast<unsigned long long>(unixNanos()) + serial.fetch_add(1);
    return strfmt("%s.%llu.%s", std::string(destPath).c_str(), n, kept ? "part" : "tmp");
}

// The name comes from a file on disk and is later opened or deleted. With only digits allowed
// between the prefix and ".part", it cannot lead out of the destination's directory.
std::string recordedDownloadPath(std::string_view destPath, const PartialRecord& record) {
    const auto [dir, name] = splitPath(destPath);
    const std::string_view file = record.file;
    const std::string prefix = std::string(name) + ".";
    if (!file.starts_with(prefix) || !file.ends_with(".part")) return {};
    // For destination "a" and name "a.part", prefix and suffix share the dot: 6 - 2 - 5 wraps to a
    // huge count, substr yields "part", and the digit check refuses it.
    if (!allDigits(file.substr(prefix.size(), file.size() - prefix.size() - 5))) return {};
    return std::string(dir) + record.file;
}

// One "key value" line per field. Values must not contain a line break, and the last line needs
// its own, because the parser takes an unended line for a cut-off record.
std::string formatPartialRecord(const PartialRecord& r) {
    std::string text(kRecordHeader);
    text += "\nurl " + r.url;
    text += "\nvalidator " + r.validator;
    text += strfmt("\nsize %lld", static_cast<long long>(r.size));
    text += "\nsha256 " + r.sha256;
    text += "\nfile " + r.file;
    text += strfmt("\nwritten %lld", static_cast<long long>(r.writtenAt));
    for (const PartRange& p : r.ranges) {
        text += strfmt("\nrange %lld %lld %lld", static_cast<long long>(p.start),
                       static_cast<long long>(p.end), static_cast<long long>(p.done));
    }
    text += "\n";
    return text;
}

std::optional<PartialRecord> parsePartialRecord(std::string_view text) {
    PartialRecord r;
    bool header = false, size = false, written = false;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        if (eol == std::string_view::npos) return std::nullopt;  // cut off
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        if (!header) {
            if (line != kRecordHeader) return std::nullopt;
            header = true;
            continue;
        }
        // Split at the first space only, so a file name with spaces survives. A repeated key
        // overwrites the earlier value, except "range", which adds one.
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (key == "url") {
            r.url = value;
        } else if (key == "validator") {
            r.validator = value;
        } else if (key == "sha256") {
            r.sha256 = value;
        } else if (key == "file") {
            r.file = value;
        } else if (key == "size" || key == "written") {
            const auto n = parseCount(value);
            if (!n) return std::nullopt;
            (key == "size" ? r.size : r.writtenAt) = *n;
            (key == "size" ? size : written) = true;
        } else if (key == "range") {
            const auto s1 = value.find(' ');
            const auto s2 = value.rfind(' ');
            // Equal positions mean only two numbers. A fourth number lands in the middle piece,
            // where parseCount fails on the space.
            if (s1 == std::string_view::npos || s1 == s2) return std::nullopt;
            const auto start = parseCount(value.substr(0, s1));
            const auto end = parseCount(value.substr(s1 + 1, s2 - s1 - 1));
            const auto done = parseCount(value.substr(s2 + 1));
            if (!start || !end || !done) return std::nullopt;
            r.ranges.push_back({*start, *end, *done});
        } else {
            return std::nullopt;
        }
    }
    if (!header || !size || !written || r.size <= 0 || r.url.empty() || r.validator.empty() ||
        r.sha256.empty() || r.file.empty() || r.ranges.empty()) {
        return std::nullopt;
    }
    // The ranges tile the file in order, and each one's offset lies within it.
    std::int64_t next = 0;
    // For size 100 with ranges 0-49 and 50-99, `next` goes 0, 50, 100. A gap or an overlap breaks
    // the first test, a missing tail the check after the loop. `done` may reach end + 1, which
    // means the range is complete.
    for (const PartRange& p : r.ranges) {
        if (p.start != next || p.end < p.start || p.done < p.start || p.done > p.end + 1) {
            return std::nullopt;
        }
        next = p.end + 1;
    }
    if (next != r.size) return std::nullopt;
    return r;
}

Status writePartialRecord(std::string_view path, const PartialRecord& record) {
    return writeFileDurably(path, formatPartialRecord(record), 0666);
}

std::optional<PartialRecord> readPartialRecord(std::string_view path) {
    const auto text = readSmallFile(path, kPartialRecordReadLimit);
    if (!text) return std::nullopt;
    return parsePartialRecord(*text);
}

// An unknown size or validator in `w` passes, to be checked once the answer comes; an unknown
// digest never does.
bool recordFits(std::string_view destPath, const PartialRecord& r, const PartialWanted& w) {
    if (r.url != w.url || w.sha256.empty() || !equalFoldAscii(r.sha256, w.sha256)) return false;
    if (w.size >= 0 && r.size != w.size) return false;
    if (!w.validator.empty() && r.validator != w.validator) return false;
    // Written at 6400 and read at 10000 gives 3600, still accepted. A negative age means the clock
    // was set back, so the real age is unknown.
    const std::int64_t age = w.nowSeconds - r.writtenAt;
    if (age < 0 || age > kRecordMaxAgeSeconds) return false;
    const std::string work = recordedDownloadPath(destPath, r);
    if (work.empty()) return false;
    // The file must still hold every byte the record counts, and no more than the whole.
    const auto size = fileSize(work);
    if (!size || *size > r.size) return false;
    // Ranges fill at different offsets, so the furthest `done` sets the least length: with 50 and
    // 60, the file needs 60 bytes.
    for (const PartRange& p : r.ranges) {
        if (p.done > *size) return false;
    }
    return true;
}

// The record goes last, since it alone names the partial file. When it cannot be parsed, only the
// record is removed.
void discardPartial(std::string_view destPath) {
    const std::string recordPath = partialRecordPath(destPath);
    if (auto record = readPartialRecord(recordPath)) {
        if (const std::string work = recordedDownloadPath(destPath, *record); !work.empty()) {
            (void)removeFile(work);
        }
    }
    (void)removeFile(recordPath);
}

Status moveIntoPlace(std::string_view workPath, std::string_view destPath) {
    // Replaced in one rename: the destination's name is never deleted and made again, which
    // fails on Windows while a scanner still holds the deleted file.
    return replaceFileDurably(workPath, destPath);
}

// Sleeps in slices of 20 ms so that a cancel is noticed soon. The check at the end catches a
// deadline that passed during the last slice, and also covers a pause of zero.
Status pauseUnder(const Deadline& deadline, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (auto st = deadline.check(); !st) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return deadline.check();
}

}  // namespace kestrova
