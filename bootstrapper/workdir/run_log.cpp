#include "workdir/run_log.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/console.h"
#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "files/file_io.h"
#include "files/small_file.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

// A log that grew far past its bound (runs at the same time, a foreign file) is not read
// whole: it starts over.
constexpr std::size_t kReadLimit = 8 * 1024 * 1024;
// One line is cut here: an error text that quotes a whole answer must not eat the run's share.
constexpr std::size_t kLineLimit = 8 * 1024;
// A trim that a crash interrupted leaves its temporary file; this old, it is nobody's.
constexpr std::int64_t kStaleTemporaryNanos = 3'600'000'000'000;

struct RunLogState {
    std::mutex mu;
    bool active = false;  // between beginRunLog and endRunLog
    std::chrono::steady_clock::time_point start;
    ConsoleLines lines;
    std::vector<std::string> pending;  // formatted lines before the log is open
    std::optional<File> file;
    std::string path;
    bool tried = false;  // openRunLog was called; lines no longer wait for it
    RunLogLimits limits;
    std::size_t written = 0;  // bytes this run wrote or kept pending
    bool consoleCut = false;  // the console's share is used up; the note is written
    bool runCut = false;      // the run's whole share is used up
};

RunLogState& state() {
    static auto& s = *new RunLogState;  // never destroyed: threads may log while the process ends
    return s;
}

std::string stamped(const RunLogState& s, std::string_view line) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - s.start)
                        .count();
    std::string text = withoutUserinfo(line.substr(0, kLineLimit));
    if (line.size() > kLineLimit) text += "…";
    return strfmt("+%lld.%03llds  ", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000)) +
           text + "\n";
}

// Writes one whole line (or keeps it until the log opens); gives the log up on a failure.
void put(RunLogState& s, std::string text) {
    if (s.file) {
        if (!s.file->write(text)) {
            s.file.reset();
            s.path.clear();
        }
    } else if (!s.tried) {
        s.pending.push_back(std::move(text));
    }
}

// Admits a line within the run's share: console lines up to `consoleBytes`, the error chain up
// to `runBytes`; past it one note says so.
void admit(RunLogState& s, std::string_view line, bool console) {
    bool& cut = console ? s.consoleCut : s.runCut;
    if (cut) return;
    std::string text = stamped(s, line);
    const std::size_t cap = console ? s.limits.consoleBytes : s.limits.runBytes;
    constexpr std::size_t kNoteRoom = 200;
    if (s.written + text.size() + kNoteRoom > cap) {
        text = stamped(s, "(further lines of this run are left out of the log)");
        cut = true;
    }
    s.written += text.size();
    put(s, std::move(text));
}

void tee(std::string_view text) {
    RunLogState& s = state();
    std::lock_guard lock(s.mu);
    if (!s.active) return;
    for (const std::string& line : s.lines.feed(text)) admit(s, line, true);
}

// Removes what interrupted trims left: "<log>.<n>.tmp" older than an hour. A younger one may be
// another run's trim in progress.
void removeStaleTemporaries(std::string_view path) {
    const std::string dir = pathDir(path);
    const std::string prefix = pathBase(path) + ".";
    const auto entries = listDirectory(dir);
    if (!entries) return;
    const std::int64_t now = unixNanos();
    for (const DirEntry& e : *entries) {
        if (e.kind == EntryKind::File && e.name.starts_with(prefix) &&
            e.name.ends_with(kTemporarySuffix) && now - e.modifiedNanos > kStaleTemporaryNanos) {
            (void)removeFile(joinPath({dir, e.name}));
        }
    }
}

// Drops the oldest runs so that the new one fits. Returns whether the log ends inside a line.
bool trim(std::string_view path, const RunLogLimits& limits) {
    removeStaleTemporaries(path);
    const auto size = fileSize(path);
    if (!size) return false;  // no log yet, or none that can be read: appending shows which
    const bool tooLarge = static_cast<std::size_t>(*size) > kReadLimit;
    std::string content;
    if (!tooLarge) {
        auto read = readSmallFile(path, kReadLimit);
        if (!read) return false;
        content = std::move(*read);
    }
    const std::size_t keepBytes =
        limits.bytes > limits.runBytes ? limits.bytes - limits.runBytes : 0;
    const std::string kept =
        keepRecentRuns(content, limits.runs > 0 ? limits.runs - 1 : 0, keepBytes);
    if (!tooLarge && kept.size() == content.size())
        return !content.empty() && content.back() != '\n';
    const std::string tmp =
        strfmt("%.*s.%lld%.*s", int(path.size()), path.data(), static_cast<long long>(unixNanos()),
               int(kTemporarySuffix.size()), kTemporarySuffix.data());
    bool done = false;
    if (auto file = openFile(tmp, OpenMode::WriteTruncate, 0644)) {
        done = file->write(kept) && file->close();
    }
    // Refused while another run holds the log on Windows: it stays untrimmed until a later
    // start, and this run appends to it.
    if (!done || !replaceFileOnce(tmp, path)) {
        (void)removeFile(tmp);
        return !content.empty() && content.back() != '\n';
    }
    return false;
}

}  // namespace

void beginRunLog() {
    RunLogState& s = state();
    {
        std::lock_guard lock(s.mu);
        s.active = true;
        s.start = std::chrono::steady_clock::now();
        s.lines = {};
        s.pending.clear();
        s.file.reset();
        s.path.clear();
        s.tried = false;
        s.limits = {};
        s.written = 0;
        s.consoleCut = false;
        s.runCut = false;
    }
    setConsoleTee(&tee);
}

void openRunLog(std::string_view path, const std::vector<std::string>& header,
                const RunLogLimits& limits) {
    RunLogState& s = state();
    std::lock_guard lock(s.mu);
    if (!s.active || s.tried) return;
    s.tried = true;
    s.limits = limits;
    std::vector<std::string> pending = std::move(s.pending);
    s.pending.clear();
    if (!makeDirectories(pathDir(path))) return;
    const bool midLine = trim(path, limits);
    auto file = openFile(path, OpenMode::Append, 0644);
    if (!file) return;
    // The header in one write, so that a run beside this one cannot come between its lines.
    std::string head = midLine ? "\n" : "";
    head += std::string(kRunLogMark) + utcDateTime(unixNanos()) + " ===\n";
    for (const std::string& line : header) head += "  " + withoutUserinfo(line) + "\n";
    if (!file->write(head)) return;
    s.file = std::move(*file);
    s.path = std::string(path);
    s.written += head.size();
    for (std::string& line : pending) put(s, std::move(line));
}

void logErrorChain(std::string_view title, const Error& error) {
    RunLogState& s = state();
    std::lock_guard lock(s.mu);
    if (!s.active) return;
    admit(s,
          strfmt("\"%.*s\": the error and its causes, from the outermost:", int(title.size()),
                 title.data()),
          false);
    for (const Error* e = &error; e; e = e->cause.get()) {
        admit(s, strfmt("  %s [%s, code %ld]", e->message.c_str(), errorKindName(e->kind), e->code),
              false);
    }
}

std::string runLogPath() {
    RunLogState& s = state();
    std::lock_guard lock(s.mu);
    return s.file ? s.path : std::string();
}

void endRunLog() {
    setConsoleTee(nullptr);
    RunLogState& s = state();
    std::lock_guard lock(s.mu);
    s.active = false;
    s.file.reset();
    s.path.clear();
    s.pending.clear();
}

std::string keepRecentRuns(std::string_view log, std::size_t runs, std::size_t bytes) {
    // Where each run begins: the mark at the start of the log or of a line.
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < log.size();) {
        if (log.substr(pos).starts_with(kRunLogMark)) starts.push_back(pos);
        const std::size_t nl = log.find('\n', pos);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // A log cut off inside a line (a crash while it wrote) gets its line end here.
    const std::size_t end = log.size() + (!log.empty() && log.back() != '\n' ? 1 : 0);
    std::size_t from = log.size();
    std::size_t kept = 0;
    for (auto it = starts.rbegin(); it != starts.rend() && kept < runs; ++it) {
        if (end - *it > bytes) break;
        from = *it;
        ++kept;
    }
    std::string out(log.substr(from));
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

std::string withoutUserinfo(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos) break;
        const std::size_t hostStart = sep + 3;
        // The authority ends where a path, query or fragment begins, or the address itself ends.
        std::size_t end = text.find_first_of("/?#\\ \t\r\n\"'<>`", hostStart);
        if (end == std::string_view::npos) end = text.size();
        const std::size_t at = text.substr(hostStart, end - hostStart).rfind('@');
        out.append(text.substr(pos, hostStart - pos));
        pos = at == std::string_view::npos ? hostStart : hostStart + at + 1;
    }
    out.append(text.substr(pos));
    return out;
}

std::vector<std::string> ConsoleLines::feed(std::string_view text) {
    std::vector<std::string> out;
    bool report = false;
    for (const char c : text) {
        if (c == '\r') {
            partial_.clear();
            report = true;
            progress_ = false;
            continue;
        }
        if (progress_) {
            // A finished report is a line of its own; its line feed, when one follows, ends it.
            progress_ = false;
            out.push_back(std::exchange(partial_, {}));
            if (c == '\n') continue;
        }
        if (c == '\n') {
            out.push_back(std::exchange(partial_, {}));
            report = false;
            continue;
        }
        partial_ += c;
    }
    progress_ = report && !partial_.empty();
    return out;
}

std::string utcDateTime(std::int64_t unixNanos) {
    using namespace std::chrono;
    const sys_seconds t{duration_cast<seconds>(nanoseconds(unixNanos))};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return strfmt("%04d-%02u-%02u %02lld:%02lld:%02lld UTC", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
                  static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
}

}  // namespace kestrova
