#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/path.h"
#include "process/cmd.h"
#include "process_support.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, DetachedStartRunsInItsOwnDirectoryWithNullStreams) {
    test::TempDir tmp;
    const std::string dir = joinPath({tmp.path(), "Иван Петров", "core"});
    const std::string exe =
        test::installArgDump(dir, test::helperExecutableName("kestrova launcher"));
    ASSERT_TRUE(startDetached(exe, {}));
    test::ArgDump dump;
    ASSERT_TRUE(test::waitForArgDump(dir, dump));
    EXPECT_TRUE(dump.args.empty());
    for (const char* stream : {"stdin", "stdout", "stderr"})
        EXPECT_EQ(dump.fields[stream], test::nullDeviceStream()) << stream;
    // The working directory is the program's own, not ours.
    EXPECT_EQ(pathBase(dump.fields["cwd"]), "core");
}

TEST(ProcessTest, DetachedStartPassesArgumentsIntact) {
    test::TempDir tmp;
    const std::string exe = test::installArgDump(tmp.path(), test::helperExecutableName("argdump"));
    const std::vector<std::string> args = {"plain", "with blank",    "with \"quote\"",
                                           "",      "back\\slash\\", "Привет"};
    ASSERT_TRUE(startDetached(exe, args));
    test::ArgDump dump;
    ASSERT_TRUE(test::waitForArgDump(tmp.path(), dump));
    EXPECT_EQ(dump.args, args);
}

TEST(ProcessTest, DetachedStartOfMissingProgramFails) {
    test::TempDir tmp;
    const auto started = startDetached(tmp.join(test::helperExecutableName("missing")), {});
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().message.empty());
}

TEST(ProcessTest, KillRunningLauncherEndsOthersByImageName) {
    test::TempDir tmp;
    const std::string launcherDir = tmp.join("core");
    const std::string otherDir = tmp.join("other");
    ASSERT_TRUE(startDetached(test::installArgDump(launcherDir, "kestrova.exe"), {"sleep"}));
    ASSERT_TRUE(startDetached(
        test::installArgDump(otherDir, test::helperExecutableName("notkestrova")), {"sleep"}));
    test::ArgDump launcher, other;
    ASSERT_TRUE(test::waitForArgDump(launcherDir, launcher));
    ASSERT_TRUE(test::waitForArgDump(otherDir, other));
    const long launcherPid = std::stol(launcher.fields["pid"]);
    const long otherPid = std::stol(other.fields["pid"]);
    // Not checked alive here: tests running beside this one (installations) end every
    // "kestrova.exe" too.

    // Ended by the time the call returns, with no pause: an install goes on at once with its
    // download and takes its settling pause later, beside the digest.
    killRunningLauncher(0ms);
    EXPECT_FALSE(test::processAlive(launcherPid));
    EXPECT_TRUE(test::processAlive(otherPid)) << "another image name is not ended";
    test::endProcessForTest(otherPid);
}

}  // namespace
}  // namespace kestrova
