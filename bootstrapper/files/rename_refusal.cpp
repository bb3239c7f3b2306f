#include "files/rename_refusal.h"

namespace kestrova {

RenameRefusal classifyRenameRefusal(long code, bool replacing, bool targetReadOnly) {
    if (!isBriefHoldWindowsError(code)) return RenameRefusal::Final;
    // Sharing and lock violations come from opening the source; without a target, access
    // denied is about the source too (its deletion is pending).
    if (code != kWinErrorAccessDenied || !replacing) return RenameRefusal::HeldSource;
    return targetReadOnly ? RenameRefusal::ReadOnlyTarget : RenameRefusal::HeldTarget;
}

}  // namespace kestrova
