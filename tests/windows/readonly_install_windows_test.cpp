// Members that their archive marks read-only land with FILE_ATTRIBUTE_READONLY; Windows then
// refuses to open them for writing, to replace them by a rename and to delete them. The core
// must install, take the fast path's app.asar and update over them all the same, and so must
// markers that someone marked read-only. Wine run as an ordinary user refuses the open as
// Windows does (run as root it does not); the refused rename only Windows shows, so its rule
// is tested as a table of codes (rename_refusal_test.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/wide_windows.h"
#include "install/extract.h"
#include "install/staged_install.h"
#include "staged_release_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::kV1;
using test::kV2;
using test::MemberPerms;
using test::Release;

bool isReadOnly(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(toWidePath(path)->c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
}

void markReadOnly(const std::string& path) {
    ASSERT_TRUE(SetFileAttributesW(toWidePath(path)->c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}

using ReadOnlyInstallWindowsTest = test::StagedReleaseTest;

TEST_F(ReadOnlyInstallWindowsTest, ReadOnlyMembersInstallAndUpdate) {
    for (const test::ReadOnlyArchive& c : test::kReadOnlyArchives) {
        SCOPED_TRACE(c.what);
        (void)removeTree(dataDir_);
        fs::create_directories(fsPath(dataDir_));
        const UpdateResponse v1 = answer(kV1, c.tarGz, c.perms);
        Release patched = kV1;
        patched.members[1].second = "asar v1, patched";
        const UpdateResponse fast = patchedAsar(v1, patched.members[1].second);

        auto done = install(v1);
        ASSERT_TRUE(done) << done.error().message;
        const std::string asar = joinPath({dataDir_, "core", "resources", "app.asar"});
        EXPECT_TRUE(isReadOnly(asar));
        test::writeFile(joinPath({dataDir_, "core", "user-settings.json"}), "the player's own");
        // Markers and the list that someone marked read-only are replaced all the same.
        for (const char* name : {"core_version.txt", "asar_hash.txt", "core_files.txt"}) {
            markReadOnly(joinPath({dataDir_, name}));
        }

        done = install(fast);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(whichAsar(patched), "new");
        done = install(answer(kV2, c.tarGz, c.perms));
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(whichRelease(), "2.0");
        EXPECT_EQ(coreFileNamesWhere([](const std::string& p) { return !isReadOnly(p); }),
                  std::vector<std::string>{"user-settings.json"});
        EXPECT_FALSE(fs::exists(fsPath(stagingDir(dataDir_))));
        for (const auto& e : fs::recursive_directory_iterator(fsPath(dataDir_))) {
            EXPECT_EQ(fromFsPath(e.path().filename()).find(".old_"), std::string::npos) << e.path();
        }
    }
}

// An install stopped after unpacking, before its commit, leaves read-only files in the staging
// directory; the next start removes them (Windows refuses to delete a read-only file as it is),
// and the next install begins anew over them.
TEST_F(ReadOnlyInstallWindowsTest, AnUncommittedStagingOfReadOnlyFilesIsRemoved) {
    fs::create_directories(fsPath(dataDir_));
    const std::string archive = tmp_.join("core.zip");
    test::writeFile(archive, test::makeZip(kV1.members, MemberPerms::DosReadOnly));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(beginStaging(dataDir_)) << round;
        ASSERT_TRUE(extractZip(archive, stagedFilesDir(dataDir_))) << round;
        ASSERT_TRUE(isReadOnly(joinPath({stagedFilesDir(dataDir_), "kestrova.exe"})));
    }
    const Status recovered = recoverInterruptedInstall(dataDir_);
    EXPECT_TRUE(recovered) << recovered.error().message;
    EXPECT_FALSE(fs::exists(fsPath(stagingDir(dataDir_))));
}

}  // namespace
}  // namespace kestrova
