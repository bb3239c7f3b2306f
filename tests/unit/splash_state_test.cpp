#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "splash/splash.h"

namespace kestrova {
namespace {

TEST(SplashStateTest, UpdateClampsAndStoresStatusUnchanged) {
    SplashUI s;
    const std::pair<int, int> cases[] = {{-5, 0}, {250, 100}, {0, 0}, {57, 57}, {100, 100}};
    for (auto [in, stored] : cases) {
        s.UpdateProgress(in, "✦ статус " + std::to_string(in));
        const SplashSnapshot snap = snapshotProgress(s);
        EXPECT_EQ(snap.percent, stored);
        EXPECT_EQ(snap.status, "✦ статус " + std::to_string(in));
    }
}

TEST(SplashStateTest, CloseIsOnceAndFreezesProgress) {
    SplashUI s;
    s.UpdateProgress(40, "a");
    s.Close();
    EXPECT_EQ(s.closed.load(), 1u);
    EXPECT_TRUE(s.quitCh.isRaised());
    s.UpdateProgress(90, "b");
    const SplashSnapshot snap = snapshotProgress(s);
    EXPECT_EQ(snap.percent, 40);
    EXPECT_EQ(snap.status, "a");
    s.Close();  // harmless
    EXPECT_EQ(s.closed.load(), 1u);
}

TEST(SplashStateTest, NullRecordIsNoSplash) {
    UpdateProgress(nullptr, 50, "x");
    Close(nullptr);
}

TEST(SplashStateTest, ConcurrentUpdatesNeverMixPercentAndStatus) {
    SplashUI s;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&s, t] {
            for (int i = 0; i < 2000; ++i) {
                const int pct = (i * 7 + t * 13) % 101;
                s.UpdateProgress(pct, "status " + std::to_string(pct));
            }
        });
    }
    std::thread reader([&] {
        while (!stop.load()) {
            const SplashSnapshot snap = snapshotProgress(s);
            if (!snap.status.empty()) {
                ASSERT_EQ(snap.status, "status " + std::to_string(snap.percent));
            }
        }
    });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
}

}  // namespace
}  // namespace kestrova
