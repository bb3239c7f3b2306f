// The download engine against the distribution test server on 127.0.0.1: the parallel ranged
// path, the single stream, and the choice between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "base/platform.h"
#include "download/download.h"
#include "net_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class DownloadTest : public test::NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        dest_ = tmp_.join("download.bin");
    }

    // Serves `size` bytes of a known pattern as this test's file; returns them.
    std::string serve(size_t size, const std::string& suffix = "") {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = char('a' + (i * 7 + i / 251) % 26);
        test::writeFile(net_->file(name_ + suffix + ".bin"), content);
        return content;
    }
    // The address of this test's file, with the server's fault switches, if any.
    std::string url(const std::string& faults = "", const std::string& suffix = "") const {
        return net_->http((faults.empty() ? "" : "/_f/" + faults) + "/" + name_ + suffix + ".bin");
    }
    bool destExists() const { return fs::exists(fsPath(dest_)); }

    test::TempDir tmp_;
    std::string dest_;
};

TEST_F(DownloadTest, TenBytesInFourRanges) {
    const std::string content = serve(10);
    testing::internal::CaptureStdout();
    const Status st = downloadParallelRanges(url(), dest_, "Kestrova Core", 10, 4);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(dest_), content);
    // Every report is on one line, ended once, and the last one shows the whole file.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_TRUE(out.ends_with("100.0% (0.0 / 0.0 MB)\n")) << out;

    std::set<std::string> ranges;
    for (const auto& r : test::serverRequests(*net_, name_)) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), "Kestrova-Bootstrapper/2.0 (windows; 386)");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
        EXPECT_EQ(r.header("Pragma"), "");
        ranges.insert(r.header("Range"));
    }
    EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-1", "bytes=2-3", "bytes=4-5", "bytes=6-9"}));
}

TEST_F(DownloadTest, SurplusBytesOfARangeAreDropped) {
    const std::string content = serve(16);
    const Status st = downloadParallelRanges(url("rangeextra=100"), dest_, "x", 16, 4);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(dest_), content);
}

TEST_F(DownloadTest, FailedRangesLeaveNoDestination) {
    serve(16);
    struct Case {
        const char* faults;
        const char* error;
    };
    const Case cases[] = {
        // The server ignores "Range" and sends the whole file.
        {"norange", "expected 206 Partial Content, got HTTP 200"},
        // Every range's body ends cleanly after 3 of its 4 bytes.
        {"nolength,close=3", "incomplete range chunk: 3 != 4"},
    };
    for (const Case& c : cases) {
        test::writeFile(dest_, "left from before");
        testing::internal::CaptureStdout();
        const Status st = downloadParallelRanges(url(c.faults), dest_, "x", 16, 4);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(st) << c.faults;
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_FALSE(destExists()) << c.faults;
        EXPECT_EQ(out.find('\n'), std::string::npos) << c.faults;
    }
}

// The HEAD probe picks the ranged path from 4 MiB on, when the server offers byte ranges.
TEST_F(DownloadTest, ProbeChoosesThePath) {
    struct Case {
        size_t size;
        const char* faults;
        bool ranged;
    };
    const Case cases[] = {
        {4'194'304, "", true},
        {4'194'303, "", false},
        {4'194'304, "noaccept", false},  // no "Accept-Ranges"
        {4'194'304, "acceptranges=Bytes", true},
        {4'194'304, "acceptranges=none", false},
        {4'194'304, "nolength", false},  // no announced length
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string suffix = "-" + std::to_string(i++);
        const std::string content = serve(c.size, suffix);
        testing::internal::CaptureStdout();
        const Status st = downloadFileWithProgress(url(c.faults, suffix), dest_, "Kestrova Core");
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_TRUE(test::readFile(dest_) == content) << c.size << c.faults;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.faults;

        int heads = 0, ranged = 0, plain = 0;
        for (const auto& r : test::serverRequests(*net_, name_ + suffix + ".bin")) {
            EXPECT_EQ(r.header("User-Agent"), "Kestrova-Bootstrapper/2.0 (windows; 386)");
            EXPECT_EQ(r.header("Accept-Encoding"), "identity");
            if (r.method == "HEAD") {
                ++heads;
                EXPECT_EQ(r.header("Cache-Control"), "");
                EXPECT_EQ(r.header("Pragma"), "");
            } else if (!r.header("Range").empty()) {
                ++ranged;
            } else {
                ++plain;
                EXPECT_EQ(r.header("Cache-Control"), "no-cache");
                EXPECT_EQ(r.header("Pragma"), "no-cache");
            }
        }
        EXPECT_EQ(heads, 1) << c.size << c.faults;
        EXPECT_EQ(ranged, c.ranged ? 4 : 0) << c.size << c.faults;
        EXPECT_EQ(plain, c.ranged ? 0 : 1) << c.size << c.faults;
    }
}

// One range fails at once while the others trickle (a mebibyte at 1,000 bytes a second would
// take hours): they stop with it, and the file then comes whole through one stream.
TEST_F(DownloadTest, FailingRangeStopsTheOthersAndTheStreamTakesOver) {
    const std::string content = serve(4'194'304);
    testing::internal::CaptureStdout();
    const Status st =
        downloadFileWithProgress(url("failrange=1048576,rangerate=1000"), dest_, "Kestrova Core");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(test::readFile(dest_) == content);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    int ranged = 0, plain = 0;
    for (const auto& r : test::serverRequests(*net_, name_)) {
        if (r.method != "GET") continue;
        (r.header("Range").empty() ? plain : ranged)++;
    }
    // A range whose request had not gone out when the first one failed is never sent.
    EXPECT_GE(ranged, 1);
    EXPECT_LE(ranged, 4);
    EXPECT_EQ(plain, 1);
}

TEST_F(DownloadTest, SingleStreamErrors) {
    serve(100'000);
    struct Case {
        const char* faults;
        const char* error;  // null: the transport's own
    };
    const Case cases[] = {
        {"status=206", "HTTP 206: 206 Partial Content"},
        {"status=404", "HTTP 404: 404 Not Found"},
        {"close=1000", nullptr},  // the body breaks off after 1,000 of 100,000 bytes
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        const Status st = downloadFileWithProgress(url(c.faults), dest_, "x");
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(st) << c.faults;
        if (c.error) {
            EXPECT_EQ(st.error().message, c.error);
        }
        EXPECT_FALSE(destExists()) << c.faults;
        EXPECT_EQ(out.find('\n'), std::string::npos) << c.faults;
    }
}

TEST_F(DownloadTest, SingleStreamWithoutLength) {
    const std::string content = serve(100'000);
    testing::internal::CaptureStdout();
    const Status st = downloadFileWithProgress(url("nolength"), dest_, "x");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(dest_), content);
    EXPECT_EQ(out.rfind("\r[x] 0.0% (", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with(" / -0.0 MB)\n")) << out;
}

}  // namespace
}  // namespace kestrova
