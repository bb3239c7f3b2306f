/*
 * Checks the progress record that the program's threads share with the splash window.
 * UpdateProgress stores a percentage and a status together and posts to the window if there is
 * one; snapshotProgress reads both back as a pair. The first Close raises the quit signal, pauses
 * briefly and freezes the record, so later updates are dropped. The tests replace the window with
 * a probe that counts posts and, where the pause matters, the sleep with a recorder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "splash/splash.h"
#include "splash_support.h"

namespace kestrova {
namespace {

TEST(SplashStateTest, UpdateClampsAndStoresStatusUnchanged) {
    SplashUI s;
    const std::pair<int, int> cases[] = {{-5, 0}, {250, 100}, {0, 0}, {57, 57}, {100, 100}};
    for (auto [in, stored] : cases) {
        // The text carries the number as given, so -5 is stored as 0 percent beside a status that
        // still says -5. Only the percentage is clamped.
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
    // A late update loses both its values: neither 90 nor "b" may show up once the splash is
    // closed.
    s.UpdateProgress(90, "b");
    const SplashSnapshot snap = snapshotProgress(s);
    EXPECT_EQ(snap.percent, 40);
    EXPECT_EQ(snap.status, "a");
    s.Close();  // harmless
    EXPECT_EQ(s.closed.load(), 1u);
}

// Records the pauses of Close in place of sleeping.
std::vector<std::chrono::milliseconds> gPauses;
void recordPause(std::chrono::milliseconds d) {
    gPauses.push_back(d);
}
// Installs the recorder for one scope and puts the previous pause function back at its end, even
// when an ASSERT leaves the test early. The list is global, so it is emptied here to drop pauses
// noted by earlier tests.
struct PauseRecorder {
    PauseRecorder() : previous(setSplashClosePause(recordPause)) { gPauses.clear(); }
    ~PauseRecorder() { setSplashClosePause(previous); }
    SplashPause previous;
};

TEST(SplashStateTest, PostsOnlyWhileTheWindowExistsAndTheSplashIsOpen) {
    test::SplashPostProbe probe;
    PauseRecorder pauses;
    SplashUI s;
    s.UpdateProgress(5, "no window yet");
    EXPECT_EQ(probe.take(), 0) << "nothing is posted while hwndMain is 0";
    EXPECT_EQ(snapshotProgress(s).status, "no window yet") << "but the values are kept";

    s.hwndMain.store(probe.window());
    s.UpdateProgress(10, "a");
    s.UpdateProgress(20, "b");
    // Two updates give two posts; they are not merged. Taking the count also resets it, so the
    // check after Close starts from 0.
    EXPECT_EQ(probe.take(), 2);

    s.Close();
    s.UpdateProgress(30, "after Close");
    EXPECT_EQ(probe.take(), 0) << "nothing is posted after Close";
    EXPECT_EQ(snapshotProgress(s).status, "b");
}

TEST(SplashStateTest, OnlyTheFirstClosePauses) {
    PauseRecorder pauses;
    for (const bool withWindow : {false, true}) {
        SCOPED_TRACE(withWindow ? "with a window" : "without a window");
        test::SplashPostProbe probe;
        // The recorder serves both passes, so the first pass's pause has to be cleared before the
        // second is counted.
        gPauses.clear();
        SplashUI s;
        if (withWindow) s.hwndMain.store(probe.window());
        s.Close();
        ASSERT_EQ(gPauses.size(), 1u) << "the first Close pauses";
        EXPECT_EQ(gPauses[0], std::chrono::milliseconds(60));
        EXPECT_TRUE(s.quitCh.isRaised());
        s.Close();
        s.Close();
        EXPECT_EQ(gPauses.size(), 1u) << "later calls return at once";
        EXPECT_EQ(probe.take(), 0) << "Close posts nothing";
    }
    gPauses.clear();
    Close(nullptr);
    EXPECT_TRUE(gPauses.empty()) << "a null record does not pause";
}

// There is nothing to compare: the free functions accept a null record and simply have to return.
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
                // The remainder keeps the value within 0 to 100, so clamping never changes it and
                // the status names exactly the stored percentage. For i = 15 and t = 0 it is 105 %
                // 101, which is 4.
                const int pct = (i * 7 + t * 13) % 101;
                s.UpdateProgress(pct, "status " + std::to_string(pct));
            }
        });
    }
    std::thread reader([&] {
        while (!stop.load()) {
            const SplashSnapshot snap = snapshotProgress(s);
            // The status is empty until the first update arrives, and such a snapshot has no pair
            // to compare.
            if (!snap.status.empty()) {
                ASSERT_EQ(snap.status, "status " + std::to_string(snap.percent));
            }
        }
    });
    // The writers finish first, so the reader keeps checking during all their updates. Each thread
    // must be joined before its object is destroyed, or the program terminates.
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
}

}  // namespace
}  // namespace kestrova
