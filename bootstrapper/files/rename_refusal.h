#pragma once
// What Windows means when it refuses to rename a file over another (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING), decided by the error's code so that the rule is the same, and
// tested, on every platform. The rename opens the source for deletion, so a process that holds
// the source without delete sharing (a scanner on a fresh file) gives a sharing violation; a
// target that is open at all, or marked read-only, gives access denied. Wine replaces a
// read-only target without a word, so only this rule shows what Windows does there.
#include "files/file_retry.h"

namespace kestrova {

enum class RenameRefusal {
    Final,           // no hold: waiting does not mend it
    ReadOnlyTarget,  // the target is marked read-only: clear the mark and try again at once
    HeldSource,      // a process holds the renamed file: wait within the budget, then fail,
                     // never touching the target
    HeldTarget,      // a process holds the target (a running program, a scanner): wait within
                     // the budget; then the caller may set the target aside
};

// `replacing`: a file of the new name existed (MOVEFILE_REPLACE_EXISTING); `targetReadOnly`:
// it carries FILE_ATTRIBUTE_READONLY now.
RenameRefusal classifyRenameRefusal(long code, bool replacing, bool targetReadOnly);

}  // namespace kestrova
