// A download killed part-way goes on in the next run: the child process below is the first
// run, killed once its record shows bytes; this process is the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/platform.h"
#include "download/download.h"
#include "download/resume.h"
#include "net_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class DownloadKillTest : public test::NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        dest_ = tmp_.join("core_download.zip");
        content_.resize(8 * 1048576);
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = char((i * 13 + i / 4099) % 251);
        test::writeFile(net_->file(name_ + ".bin"), content_);
        // A mebibyte a second for each of the four ranges: two seconds for the whole file.
        url_ = net_->http("/_f/rate=1048576/" + name_ + ".bin");
    }

    // Starts the download in a child process and kills it once its record counts a second's
    // bytes.
    void downloadAndKill(const DownloadOptions& options) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)std::freopen("/dev/null", "w", stdout);
            (void)downloadFileWithProgress(url_ + "?t=1796400809", dest_, "x", options);
            _exit(0);
        }
        const std::string record = partialRecordPath(dest_);
        bool seen = false;
        for (int i = 0; i < 200 && !seen; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto r = readPartialRecord(record);
            seen = r && r->ranges.size() == 4 && r->ranges[0].done > 900'000;
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(seen) << "no record with bytes appeared";
        ASSERT_FALSE(fs::exists(fsPath(dest_)));
    }

    int resumedRequests() const {
        int n = 0;
        for (const auto& r : test::serverRequests(*net_, name_ + ".bin")) {
            if (r.method == "GET" && !r.header("If-Range").empty()) ++n;
        }
        return n;
    }
    long long served() const {
        long long n = 0;
        for (const auto& r : test::serverRequests(*net_, name_ + ".bin")) n += r.sent;
        return n;
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fsPath(tmp_.path()))) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    test::TempDir tmp_;
    std::string dest_;
    std::string content_;
    std::string url_;
};

TEST_F(DownloadKillTest, TheNextStartGoesOn) {
    const DownloadOptions options{.keepPartial = true, .expectedSha256 = "ABCD"};
    downloadAndKill(options);
    testing::internal::CaptureStdout();
    // The next start asks the address without the retry's parameter.
    const Status st = downloadFileWithProgress(url_, dest_, "x", options);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(test::readFile(dest_) == content_);
    EXPECT_EQ(resumedRequests(), 4);
    // What the killed run had written is not asked again, but for the last second's.
    EXPECT_LT(served(), static_cast<long long>(content_.size()) * 3 / 2);
    // The first report already counts the resumed bytes.
    const auto first = out.find("% (");
    ASSERT_NE(first, std::string::npos);
    EXPECT_GE(std::stod(out.substr(first + 3)), 3.0) << out;
    EXPECT_EQ(leftovers(), std::vector<std::string>{"core_download.zip"});
}

// A record of another download (here: another digest) is not continued: the file starts over
// and the old partial file goes.
TEST_F(DownloadKillTest, AnotherDigestStartsOver) {
    downloadAndKill({.keepPartial = true, .expectedSha256 = "abcd"});
    testing::internal::CaptureStdout();
    const Status st =
        downloadFileWithProgress(url_, dest_, "x", {.keepPartial = true, .expectedSha256 = "abce"});
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(test::readFile(dest_) == content_);
    EXPECT_EQ(resumedRequests(), 0);
    EXPECT_EQ(leftovers(), std::vector<std::string>{"core_download.zip"});
}

}  // namespace
}  // namespace kestrova
