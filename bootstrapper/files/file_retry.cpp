#include "files/file_retry.h"

#include <algorithm>
#include <cstdint>

namespace kestrova {

bool isBriefHoldWindowsError(long code) {
    return code == kWinErrorAccessDenied || code == kWinErrorSharingViolation ||
           code == kWinErrorLockViolation;
}

std::optional<std::chrono::milliseconds> heldFileRetryPause(int failures,
                                                            std::chrono::milliseconds waited) {
    if (failures < 1) return std::nullopt;
    const std::chrono::milliseconds left = kHeldFileRetryBudget - waited;
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    // Doubling from the first pause; the shift is capped so it cannot overflow.
    const auto pause = kHeldFileFirstPause * (std::int64_t{1} << std::min(failures - 1, 20));
    return std::min(pause, left);
}

}  // namespace kestrova
