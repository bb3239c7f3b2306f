#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/platform.h"
#include "files/file_replace.h"
#include "process/cmd.h"
#include "process_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the wait for a launcher to let go of its executable waits for: a running program's
// image (ETXTBSY) is in use; a file that refuses the open for good (marked read-only, as an
// ordinary account meets it: EACCES) is not, nor a missing one.
TEST(InUseErrorPosixTest, OnlyARunningImageIsInUse) {
    auto self = openFile("/proc/self/exe", OpenMode::WriteExisting);
    ASSERT_FALSE(self);
    EXPECT_TRUE(isInUseError(self.error())) << self.error().message;
    EXPECT_FALSE(isInUseError(osError("open", "read-only.exe", EACCES)));
    EXPECT_FALSE(isInUseError(osError("open", "missing.exe", ENOENT)));
}

// Linux refuses to open a running executable for writing (ETXTBSY) and lets it be renamed and
// removed: the target is set aside, written anew, and the set-aside copy removed.
TEST(WriteTargetFilePosixTest, ReplacesTheExeOfARunningProcess) {
    test::TempDir tmp;
    const std::string dir = tmp.join("core");
    const std::string exe = test::installArgDump(dir, "kestrova");
    ASSERT_TRUE(startDetached(exe, {"sleep"}));
    test::ArgDump dump;
    ASSERT_TRUE(test::waitForArgDump(dir, dump));
    const long pid = std::stol(dump.fields["pid"]);

    const std::string content = "new build";
    const Status st = writeTargetFile(exe, test::bytesReader(content), 0755, 1ms);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(exe), content);
    for (const auto& e : fs::directory_iterator(fsPath(dir))) {
        EXPECT_EQ(fromFsPath(e.path().filename()).find(".old_"), std::string::npos);
    }
    EXPECT_TRUE(test::processAlive(pid));
    test::endProcessForTest(pid);
}

// A copy that ends half-way (the process killed while it reads its source) leaves the target as
// it was: the copy is made beside it and renamed over it only when whole. The source is a pipe,
// so the test decides how far the copy gets before the kill.
TEST(ReplaceFileWithCopyPosixTest, ACopyCutOffLeavesTheTargetWhole) {
    test::TempDir tmp;
    const std::string target = tmp.join("kestrova.exe");
    const std::string source = tmp.join("source");
    test::writeFile(target, "old build");
    ASSERT_EQ(mkfifo(source.c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(replaceFileWithCopy(target, source, 0755) ? 0 : 1);
    const int pipe = open(source.c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    const std::string half(100'000, 'n');
    ASSERT_EQ(write(pipe, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    // Killed once all of it is in the copy.
    const auto copied = [&] {
        for (const auto& e : fs::directory_iterator(fsPath(tmp.path()))) {
            if (e.path().extension() == ".tmp" && e.file_size() == half.size()) return true;
        }
        return false;
    };
    for (int i = 0; i < 500 && !copied(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(copied());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipe);
    EXPECT_TRUE(test::readFile(target) == "old build") << "the target was cut short";
    // What is left beside it is a temporary file, which the start-up cleanup removes.
    for (const auto& e : fs::directory_iterator(fsPath(tmp.path()))) {
        const std::string name = fromFsPath(e.path().filename());
        EXPECT_TRUE(name == "kestrova.exe" || name == "source" || name.ends_with(".tmp")) << name;
    }
}

// Whole, the copy replaces the target and leaves nothing beside it; onto itself it is refused.
TEST(ReplaceFileWithCopyPosixTest, ReplacesAndRefusesItself) {
    test::TempDir tmp;
    const std::string target = tmp.join("kestrova.exe");
    const std::string source = tmp.join("new.exe");
    test::writeFile(target, "old build");
    test::writeFile(source, "new build");
    ASSERT_TRUE(replaceFileWithCopy(target, source, 0755));
    EXPECT_EQ(test::readFile(target), "new build");
    EXPECT_EQ(fs::status(fsPath(target)).permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    ASSERT_EQ(symlink("kestrova.exe", tmp.join("link.exe").c_str()), 0);
    EXPECT_FALSE(replaceFileWithCopy(tmp.join("link.exe"), target, 0755));
    EXPECT_EQ(test::readFile(target), "new build");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fsPath(tmp.path())))
        names.push_back(fromFsPath(e.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kestrova.exe", "link.exe", "new.exe"}));
}

}  // namespace
}  // namespace kestrova
