#pragma once
// How long to keep trying an operation on a file that another process holds for a moment. A
// virus scanner or an indexer opens each new file right after it appears, without delete
// sharing, and Windows then refuses to rename or replace it until the scan ends.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The Windows errors of such a hold (winerror.h), as numbers so that the rule is the same, and
// tested, on every platform.
inline constexpr long kWinErrorAccessDenied = 5;
inline constexpr long kWinErrorSharingViolation = 32;
inline constexpr long kWinErrorLockViolation = 33;

// True for a Windows error worth waiting out: access denied (a file whose deletion is pending
// gives it too), sharing violation, lock violation.
bool isBriefHoldWindowsError(long code);

// Whose file a rename moves, which decides how long a hold is waited out.
enum class HoldWait {
    // A file that was there before this run, or one set aside from a running program: a hold
    // on it is a program's own and does not end by waiting, so the short budget.
    Brief,
    // A file this run has just written: a scanner reads it whole before it lets go, seconds
    // for a large executable. Its sharing and lock violations get the long budget; access
    // denied (the target held by a running program) keeps the short one.
    Fresh,
};

// Pauses between tries: the first, then doubling up to the cap, within the budget in all.
inline constexpr std::chrono::milliseconds kHeldFileFirstPause{10};
inline constexpr std::chrono::milliseconds kHeldFilePauseCap{1'000};
inline constexpr std::chrono::milliseconds kHeldFileRetryBudget{500};
inline constexpr std::chrono::milliseconds kFreshFileRetryBudget{10'000};

// The budget for a rename that failed with Windows error `code`.
std::chrono::milliseconds heldFileRetryBudget(long code, HoldWait wait);

// The pause before the next try, after `failures` failed tries (1 or more) that have already
// waited `waited` in all; nothing once the budget is spent.
std::optional<std::chrono::milliseconds> heldFileRetryPause(
    int failures, std::chrono::milliseconds waited,
    std::chrono::milliseconds budget = kHeldFileRetryBudget);

// The console line of a rename given up while another program still held the file.
std::string renameGivenUpLine(std::string_view from, std::string_view to,
                              std::chrono::milliseconds waited, std::string_view cause);

}  // namespace kestrova
