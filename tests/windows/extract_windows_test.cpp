#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "base/platform.h"
#include "base/wide_windows.h"
#include "archive_writer.h"
#include "install/extract.h"
#include "archive/member_names.h"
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

// Names of every entry directly in `dir`, as Windows spells them.
std::vector<std::string> entriesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(fsPath(dir))) {
        out.push_back(fromFsPath(e.path().filename()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Names in the OEM code page reach the disk in the system's own reading, not as raw bytes.
TEST(ExtractWindowsTest, OemAndUnicodePathNames) {
    const std::pair<const char*, std::string> cases[] = {
        {"oem_cp866.zip", oemNameToUtf8("\x8F\xE0\xA8\xA2\xA5\xE2.txt")},
        {"unicode_extra.zip", "Привет.txt"},
        {"utf8_noflag.zip", "Привет.txt"},
    };
    for (const auto& [fixture, name] : cases) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        auto st = extractZipWith(fixturePath(fixture), dir.path(), nullptr, 2);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_TRUE(std::filesystem::is_regular_file(fsPath(dir.join(name))));
    }
}

// Windows (and Wine) would write "resources." onto the directory "resources".
TEST(ExtractWindowsTest, TrailingDotNeverReachesTheDirectory) {
    test::TempDir dir;
    std::filesystem::create_directories(fsPath(dir.join("resources")));
    test::writeFile(dir.join("resources\\app.asar"), "asar\n");
    auto st = extractZipWith(fixturePath("slip_trailing_dot.zip"), dir.path(), nullptr, 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "zip slip security check failed: resources.");
    EXPECT_EQ(entriesIn(dir.path()), std::vector<std::string>{"resources"});
    EXPECT_EQ(test::readFile(dir.join("resources\\app.asar")), "asar\n");
}

// Names that differ in letter case are one file here: the later member lands whole.
TEST(ExtractWindowsTest, MembersWithOneTargetLeaveTheLaterWhole) {
    for (int round = 0; round < 3; ++round) {
        test::TempDir dir;
        auto st = extractZipWith(fixturePath("dup_names.zip"), dir.path(), nullptr, 6);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(entriesIn(dir.path()).size(), 3u);
        EXPECT_EQ(test::readFile(dir.join("data.bin")), "later\n");
        EXPECT_EQ(test::readFile(dir.join("файл.txt")), "later cyrillic\n");
        EXPECT_EQ(test::readFile(dir.join("Édith.txt")), "later latin\n");
    }
}

// A file member on an existing directory fails by name; the directory is not moved aside.
TEST(ExtractWindowsTest, FileMemberOnADirectoryKeepsTheDirectory) {
    test::TempDir archiveDir;
    const std::string archive = archiveDir.join("a.zip");
    test::writeFile(archive, test::makeZip({{"Resources", "file\n"}}));
    test::TempDir dir;
    std::filesystem::create_directories(fsPath(dir.join("resources")));
    test::writeFile(dir.join("resources\\app.asar"), "asar\n");
    auto st = extractZipWith(archive, dir.path(), nullptr, 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "zip: Resources: target " + dir.join("Resources") + " is a directory");
    EXPECT_EQ(entriesIn(dir.path()), std::vector<std::string>{"resources"});
    EXPECT_EQ(test::readFile(dir.join("resources\\app.asar")), "asar\n");

    test::TempDir tarDir;
    std::filesystem::create_directories(fsPath(tarDir.join("res")));
    auto tar = extractTarGz(fixturePath("dir_target.tar.gz"), tarDir.path());
    ASSERT_FALSE(tar);
    EXPECT_EQ(entriesIn(tarDir.path()), std::vector<std::string>{"res"});
}

// Hard links become copies and holes zeros on Windows too; a second installation over the
// first replaces every file, the copies included.
TEST(ExtractWindowsTest, HardLinksAndSparseFilesTwiceInARow) {
    for (const char* fixture :
         {"tree_gnu_sparse.tar.gz", "tree_pax10.tar.gz", "tree_bsdtar_pax.tar.gz"}) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        for (int round = 0; round < 2; ++round) {
            auto st = extractTarGz(fixturePath(fixture), dir.path());
            ASSERT_TRUE(st) << round << ": " << st.error().message;
            for (const test::BundleFile& f : test::treeFiles()) {
                EXPECT_TRUE(test::readFile(dir.join(f.path)) == f.content)
                    << round << " " << f.path;
            }
        }
        EXPECT_EQ(entriesIn(dir.path()),
                  (std::vector<std::string>{"app.asar.copy", "empty.txt", "holes.bin",
                                            "kestrova.exe", "resources"}));
    }
    // A zip's symbolic link is skipped: no link, no file holding the target's text.
    test::TempDir zipDir;
    auto st = extractZipWith(fixturePath("zip_symlinks.zip"), zipDir.path(), nullptr, 2);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(entriesIn(zipDir.path()), std::vector<std::string>{"target.txt"});
}

// Backslashes separate elements here: "arc\\" is the common top directory as "arc/" is, and
// what is left makes real directories. A reserved device name is refused by name before any
// directory or file is made (Windows would open the device).
TEST(ExtractWindowsTest, BackslashNamesAndReservedNames) {
    test::TempDir archiveDir;
    const std::string archive = archiveDir.join("back.zip");
    test::writeFile(archive, test::makeZip({{"arc\\a.txt", "a"}, {"arc\\sub\\b.txt", "b"}}));
    test::TempDir dir;
    auto st = extractZipWith(archive, dir.path(), nullptr, 2);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(entriesIn(dir.path()), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(test::readFile(dir.join("sub\\b.txt")), "b");

    const std::string aux = archiveDir.join("device.zip");  // "aux.zip" would be the device
    test::writeFile(aux,
                    test::makeZip({{"ok.txt", "ok"}, {"sub/aux.txt", "x"}, {"sub\\Nul", "y"}}));
    test::TempDir auxDir;
    auto refused = extractZipWith(aux, auxDir.path(), nullptr, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "zip: sub/aux.txt: member name is a reserved Windows device name");
    EXPECT_TRUE(entriesIn(auxDir.path()).empty());
}

}  // namespace
}  // namespace kestrova
