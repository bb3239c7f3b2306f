#pragma once
// How long to keep trying an operation on a file that another process holds for a moment. A
// virus scanner or an indexer opens each new file right after it appears, without delete
// sharing, and Windows then refuses to rename or replace it until the scan ends.
#include <chrono>
#include <optional>

namespace kestrova {

// The Windows errors of such a hold (winerror.h), as numbers so that the rule is the same, and
// tested, on every platform.
inline constexpr long kWinErrorAccessDenied = 5;
inline constexpr long kWinErrorSharingViolation = 32;
inline constexpr long kWinErrorLockViolation = 33;

// True for a Windows error worth waiting out: access denied (a file whose deletion is pending
// gives it too), sharing violation, lock violation.
bool isBriefHoldWindowsError(long code);

// Pauses between tries: the first, then doubling, within the budget in all.
inline constexpr std::chrono::milliseconds kHeldFileFirstPause{10};
inline constexpr std::chrono::milliseconds kHeldFileRetryBudget{500};

// The pause before the next try, after `failures` failed tries (1 or more) that have already
// waited `waited` in all; nothing once the budget is spent.
std::optional<std::chrono::milliseconds> heldFileRetryPause(int failures,
                                                            std::chrono::milliseconds waited);

}  // namespace kestrova
