// What a refused replacing rename means on Windows, as a table of its error codes: the rule
// that decides whether the target is cleared of its read-only mark, waited for, set aside or
// left alone. Wine replaces a read-only target without a word, so this is where that case is
// shown.
#include <gtest/gtest.h>

#include "files/rename_refusal.h"

namespace kestrova {
namespace {

TEST(RenameRefusalTest, WindowsCodesAndTheTarget) {
    using R = RenameRefusal;
    struct Row {
        const char* what;
        long code;
        bool replacing, readOnly;
        RenameRefusal expected;
    };
    const Row rows[] = {
        // Windows will not replace a read-only file (nor delete one): the mark goes first,
        // and no wait could mend it.
        {"access denied, read-only target", 5, true, true, R::ReadOnlyTarget},
        // Any open handle on the target, a running program's or a scanner's, refuses it.
        {"access denied, target held", 5, true, false, R::HeldTarget},
        // No target: the source's deletion is pending.
        {"access denied, no target", 5, false, false, R::HeldSource},
        // The rename opens the source for deletion; a scanner holding the fresh file without
        // delete sharing refuses that, whatever the target is.
        {"sharing violation, writable target", 32, true, false, R::HeldSource},
        {"sharing violation, read-only target", 32, true, true, R::HeldSource},
        {"sharing violation, no target", 32, false, false, R::HeldSource},
        {"lock violation", 33, true, false, R::HeldSource},
        {"file not found", 2, true, false, R::Final},
        {"path not found", 3, false, false, R::Final},
        {"not same device", 17, true, false, R::Final},
        {"file exists (no replacing asked)", 183, false, false, R::Final},
        {"disk full", 112, true, true, R::Final},
        {"name too long", 206, true, false, R::Final},
        {"no error", 0, true, true, R::Final},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(classifyRenameRefusal(r.code, r.replacing, r.readOnly), r.expected) << r.what;
    }
}

}  // namespace
}  // namespace kestrova
