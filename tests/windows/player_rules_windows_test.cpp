// Whether the Wine tests meet a player's rules for a file marked read-only. On Windows
// (Microsoft's documentation) CreateFileW for writing fails with ERROR_ACCESS_DENIED, and so
// do DeleteFileW and a MoveFileExW that would replace the file. Wine run as root lets all three
// through; Wine run as an ordinary user refuses the open but still lets a rename or a deletion
// through (they only need the folder's write permission on Linux), so those two rules are
// tested as native tables, not here. A Wine test that relies on the open being refused is only
// as good as this one.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/wide_windows.h"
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

}  // namespace
}  // namespace kestrova
