// Files that a virus scanner holds for a moment right after they appear: renames and
// replacements wait it out instead of failing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "archive_writer.h"
#include "base/files.h"
#include "base/path.h"
#include "download/download.h"
#include "install/launcher.h"
#include "install/staged_install.h"
#include "net_support.h"
#include "base/wide_windows.h"
#include "files/file_io.h"
#include "files/file_replace.h"
#include "scanner_windows.h"
#include "self_update_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

bool waitForHolds(const test::Scanner& scanner, int n) {
    for (int i = 0; i < 400 && scanner.holds() < n; ++i) std::this_thread::sleep_for(5ms);
    return scanner.holds() >= n;
}

TEST(HeldFileTest, RenameWaitsForTheScanner) {
    test::TempDir tmp;
    test::Scanner scanner(tmp.path(), 150ms);
    ASSERT_TRUE(scanner.watching());
    const std::string from = tmp.join("fresh.bin");
    test::writeFile(from, "x");
    ASSERT_TRUE(waitForHolds(scanner, 1));
    const Status moved = renameFile(from, tmp.join("moved.bin"));
    EXPECT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(test::readFile(tmp.join("moved.bin")), "x");
}

// A fresh target that a running program holds (renaming allowed, writing not) and the scanner
// holds too (without delete sharing): the set-aside rename waits until the scan ends. Short
// pauses between the open attempts, so that only the rename's own wait can bridge the scan.
TEST(HeldFileTest, ReplacementWaitsForTheScanner) {
    test::TempDir tmp;
    test::Scanner scanner(tmp.path(), 150ms);
    ASSERT_TRUE(scanner.watching());
    const std::string target = tmp.join("app.asar");
    test::writeFile(target, "old");
    const std::wstring wtarget = *toWide(target);
    HANDLE program = CreateFileW(wtarget.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(program, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(waitForHolds(scanner, 1));

    const Status written = writeTargetFile(target, test::bytesReader("new"), 0644, 1ms);
    CloseHandle(program);
    EXPECT_TRUE(written) << written.error().message;
    EXPECT_EQ(test::readFile(target), "new");
}

// A scanner that holds the new file past the whole retry budget: the rename gives up, and the
// installed file stays where it is, untouched, instead of being moved aside for a rename that
// would fail again.
TEST(HeldFileTest, AHeldSourceLeavesTheTargetInPlace) {
    test::TempDir tmp;
    const std::string target = tmp.join("app.asar");
    test::writeFile(target, "installed");
    test::Scanner scanner(tmp.path(), 60s);
    ASSERT_TRUE(scanner.watching());
    const std::string source = tmp.join("app.asar.staged");
    test::writeFile(source, "new");
    ASSERT_TRUE(waitForHolds(scanner, 1));

    const auto moved = moveOverTarget(source, target);
    ASSERT_FALSE(moved) << "the scanner let go";
    EXPECT_EQ(moved.error().code, ERROR_SHARING_VIOLATION) << moved.error().message;
    EXPECT_EQ(test::readFile(target), "installed");
    EXPECT_EQ(test::readFile(source), "new");
    for (const auto& e : std::filesystem::directory_iterator(fsPath(tmp.path()))) {
        EXPECT_EQ(fromFsPath(e.path().filename()).find(".old_"), std::string::npos) << e.path();
    }
}

using HeldSelfUpdateTest = test::SelfUpdateFixture;

// The new build is held by the scanner right after it is written: moving it into place waits.
TEST_F(HeldSelfUpdateTest, SwapWaitsForTheScanner) {
    const std::string build = test::buildAnswering("4.7.2");
    publish(build, test::manifestFor(build, "4.7.2"));
    test::Scanner scanner(pathDir(exe_), 150ms);
    ASSERT_TRUE(scanner.watching());
    const bool replaced = replaceRunningBuild(exe_, dataDir_, nullptr, options_).has_value();
    EXPECT_GE(scanner.holds(), 1) << "the scanner took hold of the new build";
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(test::readFile(exe_) == build);
}

// A scanner that holds every fresh file for about a second, as on-access scanners do with a
// fresh executable (longer than the short budget of a rename): the self-update and the
// self-install still put their files in place, each rename waiting it out.
TEST_F(HeldSelfUpdateTest, SelfUpdateAndSelfInstallOutlastASlowScanner) {
    const std::string build = test::buildAnswering("4.7.2");
    publish(build, test::manifestFor(build, "4.7.2"));
    test::Scanner besideExe(pathDir(exe_), 1000ms);
    test::Scanner inData(dataDir_, 1000ms);
    ASSERT_TRUE(besideExe.watching() && inData.watching());
    testing::internal::CaptureStdout();
    const bool replaced = replaceRunningBuild(exe_, dataDir_, nullptr, options_).has_value();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(replaced) << out;
    EXPECT_TRUE(test::readFile(exe_) == build);
    const std::string installed = joinPath({dataDir_, "kestrova.exe"});
    EXPECT_TRUE(fileExists(installed) && test::readFile(installed) == build)
        << "the installed copy is refreshed";
    EXPECT_GE(besideExe.holds(), 1) << "the scanner took hold of the new build";
    EXPECT_GE(inData.holds(), 1) << "and of the installed copy's temporary file";

    // The self-install of a start from elsewhere: written beside the copy, renamed over it.
    const std::string elsewhere = tmp_.join("Downloads/kestrova.exe");
    std::filesystem::create_directories(fsPath(pathDir(elsewhere)));
    test::writeFile(elsewhere, build + "from elsewhere");
    const int before = inData.holds();
    testing::internal::CaptureStdout();
    const Status installedCopy = replaceFileWithCopy(installed, elsewhere, 0755);
    const std::string installOut = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(installedCopy) << installedCopy.error().message << installOut;
    EXPECT_TRUE(test::readFile(installed) == build + "from elsewhere");
    EXPECT_GT(inData.holds(), before) << "the scanner took hold of the temporary file";
    EXPECT_EQ(installOut, "") << "no rename was given up";
    for (const auto& e : std::filesystem::directory_iterator(fsPath(dataDir_))) {
        EXPECT_EQ(fromFsPath(e.path().filename()), "kestrova.exe") << "nothing else is left";
    }
}

class HeldNetTest : public test::NetTest {
  protected:
    std::string serve(const std::string& rel, const std::string& content) {
        const std::string file = net_->file(name_ + "/" + rel);
        std::filesystem::create_directories(fsPath(pathDir(file)));
        test::writeFile(file, content);
        return net_->http("/" + name_ + "/" + rel);
    }
};

// Each download's file is renamed over its destination at the end, right after it was
// written: a scanner holding it then must not fail the download, in ranges or in one stream.
TEST_F(HeldNetTest, DownloadsWaitForTheScanner) {
    test::TempDir tmp;
    for (const size_t size : {size_t{5'000'000}, size_t{1000}}) {
        SCOPED_TRACE(size);
        std::string content(size, 'k');
        content += std::to_string(size);
        const std::string url = serve("f" + std::to_string(size) + ".bin", content);
        const std::string dir = tmp.join("dl" + std::to_string(size));
        std::filesystem::create_directories(fsPath(dir));
        test::Scanner scanner(dir, 150ms);
        ASSERT_TRUE(scanner.watching());
        testing::internal::CaptureStdout();
        const Status got = downloadFileWithProgress(url, joinPath({dir, "f.bin"}), "f");
        (void)testing::internal::GetCapturedStdout();
        EXPECT_TRUE(got) << got.error().message;
        EXPECT_EQ(test::readFile(joinPath({dir, "f.bin"})), content);
        EXPECT_GE(scanner.holds(), 1);
    }
}

// A staged install renames every fresh file into the core: each waits out the scanner.
TEST_F(HeldNetTest, AStagedInstallWaitsForTheScanner) {
    test::TempDir tmp;
    const std::string dataDir = tmp.join("data");
    std::filesystem::create_directories(fsPath(dataDir));
    const std::string archive = test::makeZip({{"kestrova.exe", "MZ held"},
                                               {"resources/app.asar", "asar held"},
                                               {"locales/ru.pak", "ru"}});
    UpdateResponse info;
    info.LauncherVersion = "1.0";
    info.LauncherURL = serve("core.zip", archive);
    test::Scanner scanner(dataDir, 150ms);
    ASSERT_TRUE(scanner.watching());
    LauncherOptions options;
    options.baseUrl = net_->http("/" + name_);
    testing::internal::CaptureStdout();
    const auto exe = ensureLauncherWith(dataDir, info, options);
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(test::readFile(*exe), "MZ held");
    EXPECT_EQ(inspectCore(dataDir), CoreCondition::Intact);
    EXPECT_GE(scanner.holds(), 1);
}

}  // namespace
}  // namespace kestrova
