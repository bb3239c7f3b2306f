/*
 * Decides by arithmetic alone how a refused rename is retried. The error code says whether waiting
 * can help and, with the kind of file, how long; heldFileRetryPause then gives one pause per
 * failure until the budget is spent. Nothing here sleeps or keeps state, so the caller counts the
 * failures and the time waited.
 */
#include "files/file_retry.h"

#include <algorithm>
#include <cstdint>

#include "base/path.h"
#include "base/strfmt.h"

namespace kestrova {

bool isBriefHoldWindowsError(long code) {
    return code == kWinErrorAccessDenied || code == kWinErrorSharingViolation ||
           code == kWinErrorLockViolation;
}

std::chrono::milliseconds heldFileRetryBudget(long code, HoldWait wait) {
    const bool scanned = code == kWinErrorSharingViolation || code == kWinErrorLockViolation;
    return wait == HoldWait::Fresh && scanned ? kFreshFileRetryBudget : kHeldFileRetryBudget;
}

std::optional<std::chrono::milliseconds> heldFileRetryPause(int failures,
                                                            std::chrono::milliseconds waited,
                                                            std::chrono::milliseconds budget) {
    if (failures < 1) return std::nullopt;
    const std::chrono::milliseconds left = budget - waited;
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    // Doubling from the first pause; the shift is capped so it cannot overflow.
    const auto pause = kHeldFileFirstPause * (std::int64_t{1} << std::min(failures - 1, 20));
    // With the 500 ms budget, and just the pauses counted as waited, they run 10, 20, 40, 80, 160,
    // then 190 instead of 320; the next call finds nothing left.
    return std::min({pause, kHeldFilePauseCap, left});
}

std::string renameGivenUpLine(std::string_view from, std::string_view to,
                              std::chrono::milliseconds waited, std::string_view cause) {
    return strfmt(
        "Примечание: файл %s не переименован в %s: его держит другая программа "
        "(ожидание %.1f с; %s)\n",
        pathBase(from).c_str(), pathBase(to).c_str(), static_cast<double>(waited.count()) / 1000.0,
        std::string(cause).c_str());
}

}  // namespace kestrova
