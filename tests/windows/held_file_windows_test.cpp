// Files that a virus scanner holds for a moment right after they appear: renames and
// replacements wait it out instead of failing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/path.h"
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

ReadFn bytesReader(std::string content) {
    return [content = std::move(content),
            done = false](std::span<char> buf) mutable -> Result<size_t> {
        if (done) return size_t{0};
        done = true;
        std::copy(content.begin(), content.end(), buf.data());
        return content.size();
    };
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

    const Status written = writeTargetFile(target, bytesReader("new"), 0644, 1ms);
    CloseHandle(program);
    EXPECT_TRUE(written) << written.error().message;
    EXPECT_EQ(test::readFile(target), "new");
}

using HeldSelfUpdateTest = test::SelfUpdateFixture;

// The new build is held by the scanner right after it is written: moving it into place waits.
TEST_F(HeldSelfUpdateTest, SwapWaitsForTheScanner) {
    const std::string build = "new build, a little longer";
    publish(build, "size: " + std::to_string(build.size()) +
                       "\nsha512: " + test::sha512Base64(build) + "\n");
    test::Scanner scanner(pathDir(exe_), 150ms);
    ASSERT_TRUE(scanner.watching());
    const bool replaced = replaceRunningBuild(exe_, dataDir_, nullptr, options_);
    EXPECT_GE(scanner.holds(), 1) << "the scanner took hold of the new build";
    EXPECT_TRUE(replaced);
    EXPECT_EQ(test::readFile(exe_), build);
}

}  // namespace
}  // namespace kestrova
