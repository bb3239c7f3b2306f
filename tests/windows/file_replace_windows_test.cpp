#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/platform.h"
#include "base/wide_windows.h"
#include "files/file_io.h"
#include "files/file_replace.h"
#include "process/cmd.h"
#include "process_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> setAsideCopies(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fsPath(dir))) {
        const std::string name = fromFsPath(e.path().filename());
        if (name.find(".old_") != std::string::npos) names.push_back(name);
    }
    return names;
}

// A running program's exe cannot be opened for writing but can be renamed: it is set aside,
// the path is written anew, and the set-aside copy, still in use, stays for the cleanup.
TEST(WriteTargetFileWindowsTest, ReplacesTheExeOfARunningProcess) {
    test::TempDir tmp;
    const std::string dir = tmp.join("core");
    const std::string exe = test::installArgDump(dir, "kestrova.exe");
    ASSERT_TRUE(startDetached(exe, {"sleep"}));
    test::ArgDump dump;
    ASSERT_TRUE(test::waitForArgDump(dir, dump));
    const long pid = std::stol(dump.fields["pid"]);
    ASSERT_TRUE(test::processAlive(pid));

    const Status st = writeTargetFile(exe, test::bytesReader("new build"), 0755, 1ms);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(exe), "new build");
    const auto copies = setAsideCopies(dir);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].rfind("kestrova.exe.old_", 0), 0u) << copies[0];
    EXPECT_EQ(copies[0].size(), std::string("kestrova.exe.old_").size() + 19) << copies[0];
    EXPECT_TRUE(test::processAlive(pid));

    test::endProcessForTest(pid);
    for (int i = 0; i < 100 && test::processAlive(pid); ++i) std::this_thread::sleep_for(50ms);
}

// The durable copy meets the same running exe: the rename over it is refused, so it is set
// aside, and the new file takes the path whole.
TEST(ReplaceFileWithCopyWindowsTest, ReplacesTheExeOfARunningProcess) {
    test::TempDir tmp;
    const std::string dir = tmp.join("Иван Петров");
    const std::string exe = test::installArgDump(dir, "kestrova.exe");
    ASSERT_TRUE(startDetached(exe, {"sleep"}));
    test::ArgDump dump;
    ASSERT_TRUE(test::waitForArgDump(dir, dump));
    const long pid = std::stol(dump.fields["pid"]);
    const std::string source = tmp.join("new.exe");
    test::writeFile(source, "new build");

    const Status st = replaceFileWithCopy(exe, source, 0755);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(exe), "new build");
    // No temporary copy stays; the set-aside one, still running, waits for the cleanup.
    for (const auto& e : fs::directory_iterator(fsPath(dir))) {
        EXPECT_FALSE(fromFsPath(e.path().filename()).ends_with(".tmp")) << e.path();
    }
    EXPECT_EQ(setAsideCopies(dir).size(), 1u);
    EXPECT_TRUE(test::processAlive(pid));
    test::endProcessForTest(pid);
    for (int i = 0; i < 100 && test::processAlive(pid); ++i) std::this_thread::sleep_for(50ms);
}

// A read-only target that another program holds open (allowing renames, not writes) is set
// aside; the set-aside copy keeps its read-only mark, which Windows refuses to delete as it is.
TEST(WriteTargetFileWindowsTest, RemovesAReadOnlySetAsideCopy) {
    test::TempDir tmp;
    const std::string path = tmp.join("app.asar");
    ASSERT_TRUE(writeTargetFile(path, test::bytesReader("old"), 0444));
    const std::wstring wpath = *toWide(path);
    ASSERT_NE(GetFileAttributesW(wpath.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    HANDLE holder = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    const Status st = writeTargetFile(path, test::bytesReader("new"), 0644, 1ms);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(path), "new");
    CloseHandle(holder);
    EXPECT_TRUE(setAsideCopies(tmp.path()).empty());
}

TEST(FileIoWindowsTest, RemovesReadOnlyFiles) {
    test::TempDir tmp;
    const std::string path = tmp.join("marker.txt");
    test::writeFile(path, "x");
    const std::wstring wpath = *toWide(path);
    ASSERT_TRUE(SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_FALSE(DeleteFileW(wpath.c_str()));  // what the removal has to overcome
    EXPECT_TRUE(removeFile(path));
    EXPECT_FALSE(std::filesystem::exists(fsPath(path)));
}

}  // namespace
}  // namespace kestrova
