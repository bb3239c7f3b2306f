// The self-update's swap when Windows refuses the second rename: a virus scanner that holds the
// freshly written build open without delete sharing lets it be written, not moved.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/wide_windows.h"
#include "self_update_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

using SelfUpdateSwapTest = test::SelfUpdateFixture;

TEST_F(SelfUpdateSwapTest, NewBuildThatCannotBeMovedIntoPlaceRestoresTheRunningOne) {
    const std::string build = "new build, a little longer";
    publish(build, "size: " + std::to_string(build.size()) +
                       "\nsha512: " + test::sha512Base64(build) + "\n");

    const auto newPath = toWide(exe_ + ".new");
    ASSERT_TRUE(newPath);
    HANDLE scanner = CreateFileW(newPath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    const bool replaced = replaceRunningBuild(exe_, dataDir_, nullptr, options_);
    CloseHandle(scanner);

    EXPECT_FALSE(replaced);
    EXPECT_EQ(test::readFile(exe_), "old build") << "the running build is moved back";
    EXPECT_EQ(exeDirEntries(), (std::vector<std::string>{"kestrova.exe", "kestrova.exe.new"}))
        << "no set-aside copy is left; the new file stays where it is";
    EXPECT_EQ(test::readFile(exe_ + ".new"), build);
    EXPECT_FALSE(fs::exists(fsPath(joinPath({dataDir_, "kestrova.exe"}))))
        << "the installed copy is not refreshed";
}

}  // namespace
}  // namespace kestrova
