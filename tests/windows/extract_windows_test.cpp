#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "archive_fixtures.h"
#include "base/platform.h"
#include "base/wide_windows.h"
#include "install/extract.h"
#include "test_support.h"

namespace kestrova {
namespace {

using test::fixturePath;

bool isReadOnly(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(toWide(path)->c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
}

// A read-only member lands as a read-only file; the next installation must still replace it.
TEST(ExtractWindowsTest, ReadOnlyMemberExtractsTwiceInARow) {
    test::TempDir zipDir;
    for (int round = 0; round < 2; ++round) {
        auto st = extractZipWith(fixturePath("fat.zip"), zipDir.path(), nullptr, 2);
        ASSERT_TRUE(st) << round << ": " << st.error().message;
        EXPECT_TRUE(isReadOnly(zipDir.join("ro.txt")));
        EXPECT_FALSE(isReadOnly(zipDir.join("rw.txt")));
        EXPECT_EQ(test::readFile(zipDir.join("ro.txt")), "read only\n");
    }
    test::TempDir tarDir;
    for (int round = 0; round < 2; ++round) {
        auto st = extractTarGz(fixturePath("readonly.tar.gz"), tarDir.path());
        ASSERT_TRUE(st) << round << ": " << st.error().message;
        EXPECT_TRUE(isReadOnly(tarDir.join("ro.txt")));
        EXPECT_EQ(test::readFile(tarDir.join("ro.txt")), "read only\n");
    }
}

// The Linux source path of the fixtures is reached through drive Z:.
TEST(ExtractWindowsTest, FixturesReachableThroughDriveZ) {
    EXPECT_TRUE(fixturePath("fat.zip").starts_with("Z:/"));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::exists(fsPath(fixturePath("fat.zip")), ec));
}

}  // namespace
}  // namespace kestrova
