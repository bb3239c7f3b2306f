// The self-update's swap on Windows, where a virus scanner holds a freshly written build open
// without delete sharing (it can be read, not moved), and a running program's file cannot be
// deleted.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/wide_windows.h"
#include "process/cmd.h"
#include "process_support.h"
#include "self_update_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using SelfUpdateSwapTest = test::SelfUpdateFixture;

// A scanner that never lets go of the new build: the wait for it ends with the budget, before
// the running build is touched, so the executable's name never goes missing.
TEST_F(SelfUpdateSwapTest, ANewBuildHeldForGoodNeverLeavesTheExecutableMissing) {
    const std::string build = test::buildAnswering("4.7.2");
    publish(build, test::manifestFor(build, "4.7.2"));

    const auto newPath = toWide(exe_ + ".new");
    ASSERT_TRUE(newPath);
    HANDLE scanner = CreateFileW(newPath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    SelfUpdateOptions options = options_;
    bool setAside = false;
    options.writeStep = [&](std::string_view step) { setAside |= step == "set aside"; };
    testing::internal::CaptureStdout();
    const bool replaced = replaceRunningBuild(exe_, dataDir_, nullptr, options).has_value();
    const std::string out = testing::internal::GetCapturedStdout();
    CloseHandle(scanner);

    EXPECT_FALSE(replaced);
    EXPECT_FALSE(setAside) << "the running build is never moved while the new one is held";
    EXPECT_EQ(test::readFile(exe_), "old build");
    EXPECT_EQ(exeDirEntries(), (std::vector<std::string>{"kestrova.exe", "kestrova.exe.new"}))
        << "no set-aside copy; the held new file could not be removed";
    EXPECT_FALSE(fs::exists(fsPath(joinPath({dataDir_, "kestrova.exe"}))))
        << "the installed copy is not refreshed";
    EXPECT_NE(out.find("новую сборку держит другая программа"), std::string::npos) << out;
}

// Between the two renames the new build is held with no sharing: nothing (a scanner that
// comes just then) can open it, so the second rename cannot be made to wait, and the
// executable's name is missing for those two calls only.
TEST_F(SelfUpdateSwapTest, BetweenTheRenamesNothingCanTakeTheNewBuild) {
    const std::string build = test::buildAnswering("4.7.2");
    publish(build, test::manifestFor(build, "4.7.2"));
    SelfUpdateOptions options = options_;
    DWORD openError = 0;
    bool exeMissing = false;
    options.writeStep = [&](std::string_view step) {
        if (step != "set aside") return;
        exeMissing = !fs::exists(fsPath(exe_));
        HANDLE h = CreateFileW(toWide(exe_ + ".new")->c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        openError = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    };
    ASSERT_TRUE(replaceRunningBuild(exe_, dataDir_, nullptr, options));
    EXPECT_TRUE(exeMissing) << "the step between the two renames";
    EXPECT_EQ(openError, DWORD{ERROR_SHARING_VIOLATION});
    EXPECT_TRUE(test::readFile(exe_) == build);
}

// A set-aside build that still runs (the old process just after a hand-over) cannot be
// deleted on Windows: it stays for a later start, the others go.
TEST(SelfUpdateLeftoversWindowsTest, ARunningSetAsideBuildStays) {
    test::TempDir tmp;
    const std::string dir = tmp.join("bin");
    const std::string running = test::installArgDump(dir, "kestrova.exe.old_5");
    test::writeFile(joinPath({dir, "kestrova.exe.old_6"}), "x");
    test::writeFile(joinPath({dir, "kestrova.exe"}), "x");
    ASSERT_TRUE(startDetached(running, {"sleep"}));
    test::ArgDump dump;
    ASSERT_TRUE(test::waitForArgDump(dir, dump));
    removeSetAsideBuilds(joinPath({dir, "kestrova.exe"}));
    EXPECT_TRUE(fs::exists(fsPath(running)));
    EXPECT_FALSE(fs::exists(fsPath(joinPath({dir, "kestrova.exe.old_6"}))));
    test::endProcessForTest(std::stol(dump.fields["pid"]));
    for (int i = 0; i < 100 && fs::exists(fsPath(running)); ++i) {
        removeSetAsideBuilds(joinPath({dir, "kestrova.exe"}));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(fs::exists(fsPath(running))) << "gone once it no longer runs";
}

}  // namespace
}  // namespace kestrova
