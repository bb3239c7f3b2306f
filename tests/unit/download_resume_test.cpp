// The pieces of a resumed download that need no server: the record kept beside a partial
// download, the names of download files, and the identity of a retried address.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/platform.h"
#include "download/resume.h"
#include "test_support.h"

namespace kestrova {
namespace {

const char* const kGood =
    "kestrova-partial-download 1\n"
    "url http://127.0.0.1:1/core.zip\n"
    "validator \"abc\"\n"
    "size 10\n"
    "sha256 00ff\n"
    "file core_download.zip.17.part\n"
    "written 100\n"
    "range 0 4 3\n"
    "range 5 9 10\n";

TEST(PartialRecordTest, RoundTrip) {
    const auto record = parsePartialRecord(kGood);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->validator, "\"abc\"");
    ASSERT_EQ(record->ranges.size(), 2u);
    EXPECT_EQ(record->ranges[1].done, 10);
    EXPECT_EQ(formatPartialRecord(*record), kGood);
}

// Anything not whole and consistent is no record: the download then starts over.
TEST(PartialRecordTest, BrokenRecordsAreRefused) {
    const std::string good = kGood;
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string cases[] = {
        "",
        good.substr(0, good.size() - 1),            // cut off in the last line
        replaced("range 5 9 10", "range 5 9 11"),   // offset past its range (and size)
        replaced("range 0 4 3", "range 0 4 -1"),    // negative offset
        replaced("range 5 9 10", "range 6 9 10"),   // a gap
        replaced("range 5 9 10", "range 5 8 9"),    // short of the size
        replaced("range 5 9 10", "range 5 12 10"),  // beyond the size
        replaced("size 10", "size 0"),
        replaced("validator \"abc\"", "validator "),  // no validator
        replaced("sha256 00ff", "sha256 "),           // no digest
        replaced("kestrova-partial-download 1", "kestrova-partial-download 2"),
        replaced("written 100", "writen 100"),  // unknown key
        replaced("size 10", "size 1x"),
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parsePartialRecord(text)) << text;
    }
}

// A record may only name a partial file of ours beside the destination: never another path.
TEST(PartialRecordTest, NamesOnlyItsOwnFile) {
    auto record = *parsePartialRecord(kGood);
    const std::string dest = "/d/core_download.zip";
    struct Case {
        const char* file;
        const char* path;
    };
    const Case cases[] = {
        {"core_download.zip.17.part", "/d/core_download.zip.17.part"},
        {"core_download.zip.17.tmp", ""},
        {"core_download.zip.1x.part", ""},
        {"core_download.zip..part", ""},
        {"../core_download.zip.17.part", ""},
        {"core_download.zip.17/../../x.part", ""},
        {"app.asar.17.part", ""},
        {"core_download.zip", ""},
    };
    for (const Case& c : cases) {
        record.file = c.file;
        EXPECT_EQ(recordedDownloadPath(dest, record), c.path) << c.file;
    }
    EXPECT_EQ(recordedDownloadPath("core_download.zip", *parsePartialRecord(kGood)),
              "core_download.zip.17.part");
}

// The record goes on only for the same address, digest, size and validator, young enough, with
// its file still holding what it counts.
TEST(PartialRecordTest, FitsOnlyTheSameDownload) {
    test::TempDir tmp;
    const std::string dest = tmp.join("core_download.zip");
    PartialRecord record = *parsePartialRecord(kGood);
    test::writeFile(tmp.join(record.file), "0123456789");
    const PartialWanted same{.url = record.url,
                             .sha256 = "00FF",
                             .size = 10,
                             .validator = "\"abc\"",
                             .nowSeconds = 100 + 3600};
    EXPECT_TRUE(recordFits(dest, record, same));
    auto with = [&](auto change) {
        PartialWanted w = same;
        change(w);
        return recordFits(dest, record, w);
    };
    EXPECT_FALSE(with([](PartialWanted& w) { w.url += "?x=1"; }));
    EXPECT_FALSE(with([](PartialWanted& w) { w.sha256 = "00fe"; }));
    EXPECT_FALSE(with([](PartialWanted& w) { w.sha256 = ""; }));
    EXPECT_FALSE(with([](PartialWanted& w) { w.size = 11; }));
    EXPECT_FALSE(with([](PartialWanted& w) { w.validator = "\"abd\""; }));
    EXPECT_FALSE(with([](PartialWanted& w) { w.nowSeconds = 100 + 3601; }));
    EXPECT_FALSE(with([](PartialWanted& w) { w.nowSeconds = 99; }));
    EXPECT_TRUE(with([](PartialWanted& w) { w.size = -1, w.validator = ""; }));  // not known yet
    // The file lost bytes the record counts.
    test::writeFile(tmp.join(record.file), "01234");
    EXPECT_FALSE(recordFits(dest, record, same));
    test::writeFile(tmp.join(record.file), "0123456789x");  // longer than the file
    EXPECT_FALSE(recordFits(dest, record, same));
    std::filesystem::remove(fsPath(tmp.join(record.file)));
    EXPECT_FALSE(recordFits(dest, record, same));
}

TEST(PartialRecordTest, WrittenThroughARename) {
    test::TempDir tmp;
    const std::string path = tmp.join("core_download.zip.resume");
    const PartialRecord record = *parsePartialRecord(kGood);
    ASSERT_TRUE(writePartialRecord(path, record));
    PartialRecord later = record;
    later.ranges[0].done = 5;
    ASSERT_TRUE(writePartialRecord(path, later));  // over the earlier one
    const auto read = readPartialRecord(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ranges[0].done, 5);
    EXPECT_FALSE(std::filesystem::exists(fsPath(path + ".tmp")));
}

TEST(ResumeIdentityTest, DropsTheCacheBustingParameter) {
    struct Case {
        const char* url;
        const char* identity;
    };
    const Case cases[] = {
        {"https://h/core.zip", "https://h/core.zip"},
        {"https://h/core.zip?t=1796400809", "https://h/core.zip"},
        {"https://h/core.zip?v=2&t=1796400809", "https://h/core.zip?v=2"},
        {"https://h/core.zip?t=abc", "https://h/core.zip?t=abc"},
        {"https://h/core.zip?at=1", "https://h/core.zip?at=1"},
        {"https://h/core.zip?t=", "https://h/core.zip?t="},
    };
    for (const Case& c : cases) EXPECT_EQ(resumeIdentity(c.url), c.identity) << c.url;
}

TEST(ResumeNamesTest, EveryNewDownloadFileHasANameOfItsOwn) {
    const std::string a = freshDownloadPath("/d/core_download.zip", true);
    const std::string b = freshDownloadPath("/d/core_download.zip", true);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("/d/core_download.zip.") && a.ends_with(".part")) << a;
    // Removed on every way out; a killed run's is a leftover the cleanup walk removes.
    EXPECT_TRUE(freshDownloadPath("/d/app.asar.tmp", false).ends_with(".tmp"));
    EXPECT_EQ(partialRecordPath("/d/core_download.zip"), "/d/core_download.zip.resume");
}

}  // namespace
}  // namespace kestrova
