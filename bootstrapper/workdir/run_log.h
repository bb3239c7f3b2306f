#pragma once
// The run log, logs\bootstrapper.log in the data directory: what support asks a player for when
// the launcher does not start. Every console line of a run, after the time since the run
// began, under a header per run; an error report's whole cause chain with its codes.
//
// Bounded: at the start of a run the oldest runs are dropped whole, through a temporary file
// renamed over the log, so that with the new run it holds at most `runs` runs and `bytes`
// bytes. Runs going on at the same time append to one file, each line in one write in append
// mode, so lines are never torn. Nothing here fails or holds up the run: a log that cannot be
// trimmed is appended to as it is, one that cannot be opened or written is given up for the
// run, and the next start tries again. Addresses are written without their userinfo.
//
// Used from any thread once begun; the console lines arrive through the console's tee.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova {

struct RunLogLimits {
    std::size_t runs = 5;                  // the new run included
    std::size_t bytes = 1024 * 1024;       // the new run included
    std::size_t runBytes = 128 * 1024;     // what one run may add; the rest is left out
    std::size_t consoleBytes = 96 * 1024;  // of which console lines (the error chain comes last)
};

// The first line of every run's header; nothing else in the log begins with it.
inline constexpr std::string_view kRunLogMark = "=== Kestrova Bootstrapper run ";

// Starts the run's clock and keeps every console line from now on, in memory until the log is
// open. Forgets an earlier run of this process (the tests run the sequence many times).
void beginRunLog();

// Trims the log at `path` to the limits, then appends the header (the mark with the UTC date
// and time, then `header`, one entry a line) and the lines kept so far. Never fails.
void openRunLog(std::string_view path, const std::vector<std::string>& header,
                const RunLogLimits& limits = {});

// Writes `title` and then the error and each of its causes, one a line, with kind and code.
void logErrorChain(std::string_view title, const Error& error);

// The log's path while this run writes to it; empty before, after, and when it failed.
std::string runLogPath();

// Stops this run's log and closes the file.
void endRunLog();

// The runs of `log` that are kept when at most `runs` runs and `bytes` bytes may remain: the
// newest whole runs, and nothing before the first mark. Ends with a line end unless empty.
std::string keepRecentRuns(std::string_view log, std::size_t runs, std::size_t bytes);

// The text with the userinfo of every address ("scheme://user:password@host") taken out.
std::string withoutUserinfo(std::string_view text);

// Console texts as the log's lines: a line ends at a line feed; a text that begins with a
// carriage return (a progress report) replaces the unfinished one, and a finished report
// becomes a line of its own before any other text, so only a progress line's last state is kept.
struct ConsoleLines {
    std::vector<std::string> feed(std::string_view text);

  private:
    std::string partial_;
    bool progress_ = false;  // partial_ is a progress report that may still be replaced
};

// "2026-12-17 13:55:02 UTC" for Unix nanoseconds.
std::string utcDateTime(std::int64_t unixNanos);

}  // namespace kestrova
