#include <gtest/gtest.h>

#include <string>

#include "download/progress.h"
#include "splash/splash.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Installs a splash record without a window as the global splash for one test, and captures
// standard output.
class ProgressTest : public testing::Test {
  protected:
    void SetUp() override {
        previous_ = globalSplash();
        setGlobalSplash(&splash_);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        if (!captured_) testing::internal::GetCapturedStdout();
        setGlobalSplash(previous_);
    }
    std::string output() {
        captured_ = true;
        return testing::internal::GetCapturedStdout();
    }
    SplashSnapshot splash() { return snapshotProgress(splash_); }

    SplashUI splash_;
    SplashUI* previous_ = nullptr;
    bool captured_ = false;
};

TEST_F(ProgressTest, WriterReportsFirstChunkAndCompletion) {
    progressWriter w{.total = 10 * 1048576, .label = "Kestrova Core"};
    const std::string chunk(1048576, 'x');
    EXPECT_EQ(w.Write(chunk), chunk.size());
    // Within the interval nothing is reported, except the chunk that reaches the total.
    w.lastPrint = std::chrono::steady_clock::now() + 1h;
    for (int i = 0; i < 8; ++i) w.Write(chunk);
    EXPECT_EQ(w.Write(chunk), chunk.size());
    EXPECT_EQ(w.downloaded, 10 * 1048576);
    EXPECT_EQ(output(),
              "\r[Kestrova Core] 10.0% (1.0 / 10.0 MB)\r[Kestrova Core] 100.0% (10.0 / 10.0 MB)");
    EXPECT_EQ(splash().percent, 100);
    EXPECT_EQ(splash().status, "✦ Загрузка Кристалла Kestrova (10.0 / 10.0 МБ)...");
}

TEST_F(ProgressTest, PercentRoundsOnConsoleButIsCutForSplash) {
    progressWriter w{.total = 10000, .label = "Kestrova Core (ASAR)"};
    w.Write(std::string(9996, 'x'));
    EXPECT_EQ(output(), "\r[Kestrova Core (ASAR)] 100.0% (0.0 / 0.0 MB)");
    EXPECT_EQ(splash().percent, 99);
}

TEST_F(ProgressTest, UnknownLengthShowsZeroAndForcesNothing) {
    progressWriter w{.total = -1, .label = "x"};
    w.Write(std::string(3 * 1048576, 'x'));
    w.lastPrint = std::chrono::steady_clock::now() + 1h;
    w.Write(std::string(10, 'x'));
    EXPECT_EQ(output(), "\r[x] 0.0% (3.0 / -0.0 MB)");
    EXPECT_EQ(splash().percent, 0);
    EXPECT_EQ(splash().status, "✦ Загрузка Кристалла Kestrova (3.0 / -0.0 МБ)...");
}

TEST_F(ProgressTest, SharedStampLetsFirstAndFinalReportsThrough) {
    std::atomic<std::int64_t> stamp{0};
    updateDownloadProgressUI(1048576, 4 * 1048576, "Kestrova Core", stamp);
    EXPECT_GT(stamp.load(), 0);
    // A stamp in the future stands for a report made just now by another task.
    const std::int64_t soon = stamp.load() + 3600 * 1000;
    stamp = soon;
    updateDownloadProgressUI(2 * 1048576, 4 * 1048576, "Kestrova Core", stamp);
    EXPECT_EQ(stamp.load(), soon);
    // Reaching the total reports at once; a count above it shows as 100.
    updateDownloadProgressUI(5 * 1048576, 4 * 1048576, "Kestrova Core", stamp);
    EXPECT_NE(stamp.load(), soon);
    EXPECT_EQ(output(),
              "\r[Kestrova Core] 25.0% (1.0 / 4.0 MB)\r[Kestrova Core] 100.0% (5.0 / 4.0 MB)");
    EXPECT_EQ(splash().percent, 100);
}

TEST_F(ProgressTest, SharedStampUnknownTotalIsNeverForced) {
    std::atomic<std::int64_t> stamp{0};
    updateDownloadProgressUI(10, -1, "x", stamp);
    stamp = stamp.load() + 3600 * 1000;
    updateDownloadProgressUI(20, -1, "x", stamp);
    EXPECT_EQ(output(), "\r[x] 0.0% (0.0 / -0.0 MB)");
}

}  // namespace
}  // namespace kestrova
