// The self-update's swap when Windows refuses the second rename: a virus scanner that holds the
// freshly written build open without delete sharing lets it be written, not moved.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "base/platform.h"
#include "base/wide_windows.h"
#include "download/sha.h"
#include "install/self_update.h"
#include "net_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class SelfUpdateSwapTest : public test::NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        if (HasFatalFailure()) return;
        exe_ = tmp_.join("bin/kestrova.exe");
        dataDir_ = tmp_.join("data");
        fs::create_directories(fsPath(pathDir(exe_)));
        fs::create_directories(fsPath(dataDir_));
        test::writeFile(exe_, "old build");
        options_.baseUrl = net_->http("/" + name_);
    }
    std::vector<std::string> exeDirEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fsPath(pathDir(exe_))))
            names.push_back(fromFsPath(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir tmp_;
    std::string exe_, dataDir_;
    SelfUpdateOptions options_;
};

TEST_F(SelfUpdateSwapTest, NewBuildThatCannotBeMovedIntoPlaceRestoresTheRunningOne) {
    const std::string build = "new build, a little longer";
    Sha512 h;
    h.update(build);
    const std::string dir = net_->file(name_ + "/dist/launcher");
    fs::create_directories(fsPath(dir));
    test::writeFile(joinPath({dir, "kestrova.exe"}), build);
    test::writeFile(
        joinPath({dir, "latest.yml"}),
        "size: " + std::to_string(build.size()) + "\nsha512: " + base64Encode(h.finish()) + "\n");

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
