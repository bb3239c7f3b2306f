// Whether the Wine tests meet a player's rules for a file marked read-only. On Windows
// (Microsoft's documentation) CreateFileW for writing fails with ERROR_ACCESS_DENIED, and so
// do DeleteFileW and a MoveFileExW that would replace the file. Wine run as root lets the open
// and the rename through; Wine run as an ordinary user refuses the open but still lets the
// rename through (on Linux it needs only the folder's write permission), so that rule is a
// native table (RenameRefusalTest), not a test here. A Wine test that relies on the open being
// refused is only as good as this one.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/wide_windows.h"
#include "files/file_io.h"
#include "test_support.h"

namespace kestrova {
namespace {

TEST(PlayerRulesTest, AFileMarkedReadOnlyCannotBeOpenedForWriting) {
    test::TempDir tmp;
    const std::string path = tmp.join("read-only.txt");
    test::writeFile(path, "kept");
    const std::wstring file = toWide(path).value();
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));

    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD openError = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "opened for writing: is Wine running as root?";
    EXPECT_EQ(openError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(test::readFile(path), "kept");

    // Cleared, the attribute no longer stands in the way (and the folder can be removed).
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// What the wait for a launcher to let go of its executable waits for: a file another process
// holds without sharing (as a running program's image is held) is in use; one marked
// read-only is refused as well, but for good, and is not waited for.
TEST(PlayerRulesTest, AHeldFileIsInUseAReadOnlyOneIsNot) {
    test::TempDir tmp;
    const std::string held = tmp.join("held.exe");
    test::writeFile(held, "MZ");
    HANDLE h = CreateFileW(toWide(held).value().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto busy = openFile(held, OpenMode::WriteExisting);
    CloseHandle(h);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(isInUseError(busy.error())) << busy.error().message;

    const std::string marked = tmp.join("read-only.exe");
    test::writeFile(marked, "MZ");
    ASSERT_TRUE(SetFileAttributesW(toWide(marked).value().c_str(), FILE_ATTRIBUTE_READONLY));
    auto refused = openFile(marked, OpenMode::WriteExisting);
    ASSERT_FALSE(refused) << "opened for writing: is Wine running as root?";
    EXPECT_FALSE(isInUseError(refused.error())) << refused.error().message;
    SetFileAttributesW(toWide(marked).value().c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace kestrova
