// Extraction from a download still arriving, with the bytes fed by the test: the archive's
// tail first, then four ranges side by side, as the parallel download writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "archive_writer.h"
#include "base/path.h"
#include "base/platform.h"
#include "download/arrivals.h"
#include "files/file_io.h"
#include "files/sha.h"
#include "install/extract.h"
#include "install/streaming_install.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Writes `bytes` into `path` as a parallel download would: the tail, then four ranges a piece
// at a time each, told to `arrivals`. `paused` is called between rounds of pieces with the
// bytes still to come.
void feed(const std::string& path, const std::string& bytes, DownloadArrivals& arrivals,
          std::int64_t tail, const std::function<void(std::int64_t)>& paused) {
    auto file = openFile(path, OpenMode::ReadWriteTruncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->setLength(static_cast<std::int64_t>(bytes.size())));
    arrivals.begin(path, static_cast<std::int64_t>(bytes.size()));
    const auto put = [&](std::int64_t at, std::int64_t n) {
        ASSERT_TRUE(file->writeAt(std::span(bytes.data() + at, static_cast<size_t>(n)), at));
        arrivals.add(at, n);
    };
    const auto total = static_cast<std::int64_t>(bytes.size());
    put(total - tail, tail);
    const std::int64_t body = total - tail, size = body / 4, piece = 16 * 1024;
    std::int64_t at[4], end[4];
    for (int i = 0; i < 4; ++i) {
        at[i] = i * size;
        end[i] = i == 3 ? body : at[i] + size;
    }
    for (std::int64_t left = body; left > 0;) {
        for (int i = 0; i < 4; ++i) {
            const std::int64_t n = std::min(piece, end[i] - at[i]);
            if (n <= 0) continue;
            put(at[i], n);
            at[i] += n;
            left -= n;
        }
        paused(left);
    }
    ASSERT_TRUE(file->close());
    arrivals.complete(path);
}

void unpackArriving(size_t size) {
    test::TempDir tmp;
    std::string big(size, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 7);
    test::Members members = {{"big.bin", big}};
    for (int i = 0; i < 8; ++i)
        members.push_back({"small" + std::to_string(i), std::string(30'000, 'a' + i)});
    const std::string zip = test::makeZip(members);
    const std::string dest = tmp.join("out");
    fs::create_directories(fsPath(dest));
    const std::string file = tmp.join("arriving.zip");

    DownloadArrivals arrivals;
    // The big file's growth while a third of the archive is still to come.
    std::atomic<bool> fed{false};
    std::atomic<std::uintmax_t> grownEarly{0};
    const auto third = static_cast<std::int64_t>(zip.size() / 3);
    std::thread feeder([&] {
        feed(file, zip, arrivals, kStreamingTail, [&](std::int64_t left) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (left < third) return;
            std::error_code ec;
            const auto n = fs::file_size(fsPath(joinPath({dest, "big.bin"})), ec);
            if (!ec && n > grownEarly) grownEarly = n;
        });
        fed = true;
    });
    auto gen = arrivals.nextGeneration(0);
    ASSERT_TRUE(gen);
    auto source = arrivingSource(arrivals, *gen);
    ASSERT_TRUE(source) << source.error().message;
    std::mutex mu;
    std::map<std::string, std::string> sums;
    const Status done =
        extractZipSource(*source, dest,
                         {.logicalProcessors = 2,
                          .digest =
                              [&](const std::string& target, const std::string& sha) {
                                  std::lock_guard lock(mu);
                                  sums[target] = sha;
                              },
                          .streamedRecord = 256 * 1024});
    feeder.join();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_GT(grownEarly.load(), 0u) << "the large member waited for its whole record";
    for (const auto& [name, content] : members) {
        EXPECT_TRUE(test::readFile(joinPath({dest, name})) == content) << name;
        test::writeFile(tmp.join("plain"), content);
        EXPECT_EQ(sums[joinPath({dest, name})], *calculateSHA256(tmp.join("plain"))) << name;
    }
}

// A member whose record spans the ranges is unpacked as its bytes arrive, not once it is
// whole; the small ones once their records are there; every file as the archive holds it.
// The larger one is hashed and written on a thread beside its reading.
TEST(StreamingExtractTest, ALargeMemberIsReadAsItsRecordArrives) {
    for (const size_t size : {1'500'000u, 5'000'000u}) {
        SCOPED_TRACE(size);
        unpackArriving(size);
    }
}

}  // namespace
}  // namespace kestrova
