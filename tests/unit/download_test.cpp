// The download engine against the distribution test server on 127.0.0.1: the parallel ranged
// path, the single stream, and the choice between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/strfmt.h"
#include "base/path.h"
#include "download/download.h"
#include "download/resume.h"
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
    // downloadFileWithProgress into dest_; `out` gets what it printed.
    Status fetch(const std::string& address, std::string& out,
                 const char* label = "Kestrova Core") {
        testing::internal::CaptureStdout();
        const Status st = downloadFileWithProgress(address, dest_, label);
        out = testing::internal::GetCapturedStdout();
        return st;
    }
    bool destExists() const { return fs::exists(fsPath(dest_)); }
    // The files the download left beside the destination.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fsPath(tmp_.path()))) {
            const std::string name = e.path().filename().string();
            if (name != "download.bin") names.push_back(name);
        }
        return names;
    }
    // Body bytes the server sent for this test's file (suffix), every request together.
    long long bytesServed(const std::string& suffix = "") const {
        long long sent = 0;
        for (const auto& r : test::serverRequests(*net_, name_ + suffix + ".bin")) sent += r.sent;
        return sent;
    }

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

// A failed download leaves the destination as it was and nothing beside it: the bytes went to
// a file of their own.
TEST_F(DownloadTest, FailedRangesLeaveTheDestinationAsItWas) {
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
        EXPECT_EQ(test::readFile(dest_), "left from before") << c.faults;
        EXPECT_TRUE(leftovers().empty()) << c.faults;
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
        std::string out;
        const Status st = fetch(url(c.faults, suffix), out);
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
    std::string out;
    const Status st = fetch(url("failrange=1048576,rangerate=1000"), out);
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
        // The body breaks off after 1,000 of 100,000 bytes, and the server names no version of
        // its file, so nothing can be asked again.
        {"close=1000,novalidator", nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        const Status st = fetch(url(c.faults), out, "x");
        ASSERT_FALSE(st) << c.faults;
        if (c.error) {
            EXPECT_EQ(st.error().message, c.error);
        }
        EXPECT_FALSE(destExists()) << c.faults;
        EXPECT_TRUE(leftovers().empty()) << c.faults;
        EXPECT_EQ(out.find('\n'), std::string::npos) << c.faults;
    }
}

TEST_F(DownloadTest, SingleStreamWithoutLength) {
    const std::string content = serve(100'000);
    std::string out;
    const Status st = fetch(url("nolength"), out, "x");
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(dest_), content);
    EXPECT_EQ(out.rfind("\r[x] 0.0% (", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with(" / -0.0 MB)\n")) << out;
}

// A size limit (a signed size): a HEAD or an answer that announces more is refused before
// anything is written, a body without a length stops where it passes the limit, and a file of
// exactly the limit is fetched. Nothing is left beside the destination.
TEST_F(DownloadTest, ASizeLimitStopsTheDownload) {
    struct Row {
        const char* what;
        size_t size;
        std::int64_t limit;
        const char* faults;
        bool ok;
        size_t gets;  // GET requests made
    };
    const Row rows[] = {
        {"announced above the limit, ranged", 6 * 1048576, 1048576, "", false, 0},
        {"announced above the limit, one stream", 5000, 4999, "noaccept=1", false, 0},
        // The probe's 5 s pass first: only the answer to the GET announces the length.
        {"the HEAD gives up, the answer announces more", 5000, 4000, "delayhead=6", false, 1},
        {"no length anywhere", 3 * 1048576, 100'000, "nolength=1", false, 1},
        {"exactly the limit", 5000, 5000, "", true, 1},
        {"below the limit", 5000, 6000, "", true, 1},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string suffix = "-" + std::to_string(n++);
        const std::string content = serve(row.size, suffix);
        const DownloadOptions options{.maxSize = row.limit};
        testing::internal::CaptureStdout();
        const Status st = downloadFileWithProgress(url(row.faults, suffix), dest_, "x", options);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(st.has_value(), row.ok) << (st ? "" : st.error().message);
        if (!st) {
            EXPECT_NE(st.error().message.find("больше подписанного размера"), std::string::npos)
                << st.error().message;
        }
        size_t gets = 0;
        for (const auto& r : test::serverRequests(*net_, name_ + suffix + ".bin")) {
            gets += r.method == "GET";
        }
        EXPECT_EQ(gets, row.gets);
        EXPECT_EQ(destExists(), row.ok);
        if (row.ok) {
            EXPECT_EQ(test::readFile(dest_), content);
        }
        EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
        fs::remove(fsPath(dest_));
    }
}

// The downloaded sizes of the progress line, in order.
std::vector<double> shownSizes(const std::string& out) {
    std::vector<double> sizes;
    for (size_t pos = 0; (pos = out.find("% (", pos)) != std::string::npos; pos += 3) {
        sizes.push_back(std::stod(out.substr(pos + 3)));
    }
    return sizes;
}

// Every answer breaks off after N bytes: each range, and the single stream, is asked again
// from its next byte with If-Range naming the file, and the bytes sent stay near the file's.
TEST_F(DownloadTest, CutConnectionsCostOnlyWhatWasInFlight) {
    struct Case {
        size_t size;
        const char* faults;
        int requests;  // GETs: each range or the stream, and every time it is asked again
    };
    const Case cases[] = {
        {4'194'304 + 1000, "close=700000", 8},    // four ranges, each cut once
        {4'194'304, "close=700000,noetag=1", 8},  // Last-Modified names the file
        {1'500'000, "close=400000", 4},           // the single stream, cut three times
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string suffix = "-" + std::to_string(i++);
        const std::string content = serve(c.size, suffix);
        std::string out;
        const Status st = fetch(url(c.faults, suffix), out);
        ASSERT_TRUE(st) << c.faults << ": " << st.error().message;
        EXPECT_TRUE(test::readFile(dest_) == content) << c.faults;
        EXPECT_TRUE(leftovers().empty()) << c.faults;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.faults;
        const auto sizes = shownSizes(out);
        EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end())) << out;
        EXPECT_TRUE(out.ends_with(
            "100.0% (" + strfmt("%.1f / %.1f", c.size / 1048576.0, c.size / 1048576.0) + " MB)\n"))
            << out;

        const long long served = bytesServed(suffix);
        EXPECT_LT(served, static_cast<long long>(c.size) * 3 / 2) << c.faults;
        int gets = 0, resumed = 0;
        for (const auto& r : test::serverRequests(*net_, name_ + suffix + ".bin")) {
            if (r.method != "GET") continue;
            ++gets;
            if (r.header("If-Range").empty()) continue;
            ++resumed;
            EXPECT_FALSE(r.header("Range").empty());
            // The validator of the first answer: a quoted ETag, else the date.
            EXPECT_EQ(r.header("If-Range")[0] == '"',
                      std::string(c.faults).find("noetag") == std::string::npos);
        }
        EXPECT_EQ(gets, c.requests) << c.faults;
        EXPECT_EQ(resumed, c.requests - (c.size >= 4'194'304 ? 4 : 1)) << c.faults;
    }
}

// The server's file changes, or its answers to a resumed range do not fit what is held: the
// result is one whole version of the file, never parts of two.
TEST_F(DownloadTest, AChangedFileIsNeverStitchedToTheOld) {
    struct Case {
        size_t size;
        const char* faults;
        bool second;  // the result is the new version
    };
    const Case cases[] = {
        // Ranged: the first four answers are cut, the file changes after them.
        {4'194'304, "close=700000,closefirst=4,changeafter=4", true},
        // ... and the server serves ranges whatever If-Range says.
        {4'194'304, "close=700000,closefirst=4,changeafter=4,resumed=ignore", true},
        // Resumed ranges answered with the whole file, or with other bytes than asked.
        {4'194'304, "close=700000,closefirst=4,resumed=200", false},
        {4'194'304, "close=700000,closefirst=4,resumed=start", false},
        // Resumed ranges that name another total: another file.
        {4'194'304, "close=700000,closefirst=4,resumed=total", false},
        // The single stream: cut once, then the file changes.
        {1'500'000, "close=400000,closefirst=1,changeafter=1", true},
        {1'500'000, "close=400000,closefirst=1,changeafter=1,resumed=ignore", true},
        {1'500'000, "close=400000,closefirst=1,resumed=200", false},
        {1'500'000, "close=400000,closefirst=1,resumed=total", false},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string suffix = "-" + std::to_string(i++);
        const std::string first = serve(c.size, suffix);
        std::string second = first;
        for (char& ch : second) ch = char(ch ^ 0x20);  // another file of the same size
        test::writeFile(net_->file(name_ + suffix + ".bin.v2"), second);
        std::string out;
        const Status st = fetch(url(c.faults, suffix), out, "x");
        ASSERT_TRUE(st) << c.faults << ": " << st.error().message;
        EXPECT_TRUE(test::readFile(dest_) == (c.second ? second : first)) << c.faults;
        EXPECT_TRUE(leftovers().empty()) << c.faults;
        const auto sizes = shownSizes(out);
        EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end())) << c.faults << out;
    }
}

// A single stream whose record (kept by a run that ended right after the last byte) counts the
// whole file: nothing more is asked (a range past the end would be refused and the record kept
// for ever); the file is moved into place and the caller's digest check decides.
TEST_F(DownloadTest, AResumedStreamWhoseRecordSaysCompleteAsksNothingMore) {
    const std::string content = serve(100'000);
    const std::string part = dest_ + ".1796400809000000000.part";
    test::writeFile(part, content);
    PartialRecord record{.url = url(),
                         .validator = "\"kept\"",
                         .size = static_cast<std::int64_t>(content.size()),
                         .sha256 = std::string(64, 'a'),
                         .file = pathBase(part),
                         .writtenAt = unixNanos() / 1'000'000'000,
                         .ranges = {{0, static_cast<std::int64_t>(content.size()) - 1,
                                     static_cast<std::int64_t>(content.size())}}};
    ASSERT_TRUE(writePartialRecord(partialRecordPath(dest_), record));
    testing::internal::CaptureStdout();
    const Status st = downloadFileWithProgress(
        url(), dest_, "x", {.keepPartial = true, .expectedSha256 = std::string(64, 'a')});
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(test::readFile(dest_) == content);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "no record and no part are left";
    for (const auto& r : test::serverRequests(*net_, name_ + ".bin")) {
        EXPECT_NE(r.method, "GET") << "asked " << r.header("Range");
    }
}

// Chosen spans of a file: each its own single-range request, the bytes of each exactly where
// they belong and nothing else; a cut span is asked again for its rest; an answer that is not
// the 206 of exactly that span of the same file fails the call.
TEST_F(DownloadTest, SpansOfAFileComeEachInARangeOfItsOwn) {
    const std::string content = serve(3'000'000);
    const std::int64_t total = static_cast<std::int64_t>(content.size());
    const std::vector<FileSpan> spans = {
        {0, 99}, {500'000, 1'299'999}, {1'400'000, 1'400'000}, {2'000'000, total - 1}};
    struct Row {
        const char* what;
        const char* faults;
        bool ok;
    };
    const Row rows[] = {
        {"as served", "", true},
        // The first four answers are the four spans' (all asked at once): the two longer than
        // 300,000 bytes are cut and asked again.
        {"each answer cut once", "close=300000,closefirst=4", true},
        {"no ranges", "norange=1", false},
        // As in the parallel path: what comes beyond the span is dropped, never written.
        {"more bytes than the span", "rangeextra=10", true},
        {"another total", "resumed=total,close=300000,closefirst=4", false},
        {"the file changed on the way", "changeafter=2", false},
        {"a server error", "status=500", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(fsPath(dest_));
        const std::string suffix = std::string("-") + std::to_string(&r - rows);
        test::writeFile(net_->file(name_ + suffix + ".bin"), content);
        if (std::string_view(r.faults).find("changeafter") != std::string_view::npos) {
            std::string other = content;
            std::reverse(other.begin(), other.end());
            test::writeFile(net_->file(name_ + suffix + ".bin.v2"), other);
        }
        testing::internal::CaptureStdout();
        const Status st = downloadFileSpans(url(r.faults, suffix), dest_, "x", total, spans);
        (void)testing::internal::GetCapturedStdout();
        ASSERT_EQ(static_cast<bool>(st), r.ok) << (st ? "" : st.error().message);
        const auto requests = test::serverRequests(*net_, name_ + suffix + ".bin");
        for (const auto& q : requests) {
            if (q.method != "GET") continue;
            const std::string range = q.header("Range");
            EXPECT_TRUE(range.starts_with("bytes=")) << range;
            EXPECT_EQ(range.find(','), std::string::npos) << range;
        }
        if (!r.ok) continue;
        const std::string got = test::readFile(dest_);
        ASSERT_EQ(got.size(), content.size());
        std::string want(content.size(), '\0');
        for (const FileSpan& sp : spans) {
            const auto at = static_cast<size_t>(sp.first);
            const auto n = static_cast<size_t>(sp.last - sp.first + 1);
            want.replace(at, n, content, at, n);
        }
        EXPECT_TRUE(got == want) << "the spans' bytes where they belong, zeros between";
        long long sent = 0;
        for (const auto& q : requests) sent += q.method == "GET" ? q.sent : 0;
        long long spanned = 0;
        for (const FileSpan& sp : spans) spanned += sp.last - sp.first + 1;
        // A cut answer's bytes in flight are all that comes twice.
        EXPECT_LT(sent, spanned + 4 * 300'000);
    }
}

}  // namespace
}  // namespace kestrova
