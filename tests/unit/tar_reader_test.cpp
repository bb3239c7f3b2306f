/*
 * Unpacks prepared .tar.gz fixtures through openTarGz and compares the resulting entries with
 * expected names, types, sizes and bytes. The reader is pulled along: next() gives an optional
 * header, empty at the end of the archive, and read() then hands out that entry's data piece by
 * piece until it gives 0. readAll runs this loop to the end and returns the whole list or the
 * first error, and byName turns the list into a map where the order of entries does not matter.
 * UnreadDataIsSkipped drives the reader by hand instead, calling next() with no read() between.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "archive_fixtures.h"
#include "archive/tar_reader.h"

namespace kestrova {
namespace {

using test::fixturePath;

// Holds its own copy of the header beside the collected data, so an entry can be checked after the
// reader has moved on.
struct Entry {
    TarHeader header;
    std::string data;
};

// Every entry with its data, or the first error.
Result<std::vector<Entry>> readAll(const std::string& path) {
    auto r = openTarGz(path);
    if (!r) return std::unexpected(r.error());
    std::vector<Entry> entries;
    for (;;) {
        // Two tests are needed on the result: an empty h is a failure, while a good h holding an
        // empty optional is the regular end.
        auto h = r->next();
        if (!h) return std::unexpected(h.error());
        if (!*h) return entries;
        Entry e{**h, {}};
        // 3000 is not a multiple of the 512-byte tar block, so a full read stops inside the sixth
        // block (bytes 2560 to 3071) and the next one must carry on from there.
        char buf[3000];
        for (;;) {
            auto n = r->read(buf);
            if (!n) return std::unexpected(n.error());
            // Only 0 ends the entry; a count below 3000 just adds fewer bytes and the loop reads
            // again.
            if (*n == 0) break;
            e.data.append(buf, *n);
        }
        entries.push_back(std::move(e));
    }
}

// A name that occurs twice keeps its last entry, because later assignments replace earlier ones.
std::map<std::string, Entry> byName(const std::vector<Entry>& entries) {
    std::map<std::string, Entry> m;
    for (const Entry& e : entries) m[e.header.name] = e;
    return m;
}

TEST(TarReaderTest, ReadsArchivesOfRealTools) {
    // GNU tar in GNU form ('L' and 'K' records) and in PAX form, and bsdtar.
    for (const char* fixture : {"gnutar_long.tar.gz", "gnutar_pax.tar.gz", "bsdtar.tar.gz"}) {
        SCOPED_TRACE(fixture);
        auto entries = readAll(fixturePath(fixture));
        ASSERT_TRUE(entries) << entries.error().message;
        auto m = byName(*entries);
        for (const test::BundleFile& f : test::bundleFiles()) {
            // This must come before m[...], which would insert an empty entry for an absent name
            // and hide the real cause.
            ASSERT_TRUE(m.contains("bundle/" + f.path)) << f.path;
            const Entry& e = m["bundle/" + f.path];
            EXPECT_EQ(e.header.typeflag, kTarTypeFile);
            EXPECT_EQ(e.header.mode & 0777, f.mode) << f.path;
            EXPECT_EQ(e.data, f.content) << f.path;
        }
        EXPECT_EQ(m["bundle/"].header.typeflag, kTarTypeDir);
        EXPECT_EQ(m["bundle/link"].header.typeflag, '2');
        // 120 characters do not fit the 100-byte link field of a tar header, so the target has to
        // come from a long-name or PAX record.
        EXPECT_EQ(m["bundle/link"].header.linkName, std::string(120, 't'));
        EXPECT_EQ(m["bundle/fifo"].header.typeflag, '6');
    }
}

TEST(TarReaderTest, HeaderForms) {
    struct Case {
        const char* fixture;
        std::vector<std::pair<std::string, std::string>> files;  // name, data
    };
    const Case cases[] = {
        // Two gzip members that split the tar in the middle of an entry.
        {"concat.tar.gz", {{"a.txt", "first member\n"}, {"b/c.txt", "second member\n"}}},
        // The first entry's size in base-256.
        {"base256.tar.gz", {{"a.txt", "first member\n"}, {"b/c.txt", "second member\n"}}},
        {"pax_global.tar.gz", {{"g.txt", "global\n"}, {"short", "pax path\n"}}},
        {"pax_path.tar.gz", {{"pax/named.txt", "from pax\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto entries = readAll(fixturePath(c.fixture));
        ASSERT_TRUE(entries) << entries.error().message;
        // The exact count shows that global and extended PAX headers are applied to entries and
        // not returned as entries themselves.
        ASSERT_EQ(entries->size(), c.files.size());
        for (size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ((*entries)[i].header.name, c.files[i].first);
            EXPECT_EQ((*entries)[i].header.typeflag, kTarTypeFile);
            EXPECT_EQ((*entries)[i].data, c.files[i].second);
        }
    }
}

// Every GNU sparse form gives the real name and size, and the regions the tool found.
TEST(TarReaderTest, SparseFilesOfRealTools) {
    for (const char* fixture : {"tree_gnu_sparse.tar.gz", "tree_pax00.tar.gz", "tree_pax01.tar.gz",
                                "tree_pax10.tar.gz", "tree_bsdtar_pax.tar.gz"}) {
        SCOPED_TRACE(fixture);
        auto entries = readAll(fixturePath(fixture));
        ASSERT_TRUE(entries) << entries.error().message;
        auto m = byName(*entries);
        ASSERT_TRUE(m.contains("./holes.bin"));
        const Entry& e = m["./holes.bin"];
        EXPECT_EQ(e.header.typeflag, kTarTypeFile);
        EXPECT_TRUE(e.header.sparse);
        EXPECT_EQ(e.header.size, static_cast<std::int64_t>(test::holesContent().size()));
        // Stretches of 4 KiB, each on its own block: the tool stores exactly those.
        EXPECT_EQ(e.header.regions.size(), 30u);
        // size is the length of the file with its holes, while storedSize counts only the bytes in
        // the archive: 30 regions of 4096 give 122,880.
        EXPECT_EQ(e.header.storedSize, 30 * 4096);
        // Compared inside EXPECT_TRUE so that a failure does not print the binary contents.
        EXPECT_TRUE(e.data == test::holesContent());
        EXPECT_EQ(m["./resources/app.asar"].header.typeflag, kTarTypeHardLink);
        EXPECT_EQ(m["./resources/app.asar"].header.linkName, "./app.asar.copy");
        // PAX sparse forms put a placeholder path with this word in the plain header; seeing it
        // here would mean the real name was not taken over.
        for (const auto& [name, entry] : m)
            EXPECT_EQ(name.find("GNUSparseFile"), std::string::npos);
    }
}

TEST(TarReaderTest, NumbersAsGnuTarReadsThem) {
    auto entries = readAll(fixturePath("nul_size.tar.gz"));
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 2u);
    // The leading NUL ends the number, so the digits after it do not count. Taken as 3, the size
    // would make the reader swallow the following block, the second header, as data.
    EXPECT_EQ((*entries)[0].header.size, 0);  // "\0\0\0\0\0\0\0" "0003" "\0"
    EXPECT_EQ((*entries)[1].header.size, 7);  // "0000000007" "\0" "x"
    EXPECT_EQ((*entries)[1].data, "second\n");
}

TEST(TarReaderTest, LegacyZeroTypeIsFileOrDirectoryByName) {
    auto entries = readAll(fixturePath("legacy.tar.gz"));
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].header.typeflag, kTarTypeFile);
    EXPECT_EQ((*entries)[0].data, "legacy\n");
    // The trailing slash is what makes this entry a directory.
    EXPECT_EQ((*entries)[1].header.name, "olddir/");
    EXPECT_EQ((*entries)[1].header.typeflag, kTarTypeDir);
}

TEST(TarReaderTest, DamagedArchivesAreErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"truncated.tar.gz", "gzip: unexpected end of file"},
        {"truncated_data.tar.gz", "tar: unexpected end of archive"},
        {"badsum.tar.gz", "tar: invalid header checksum"},
        {"infozip.zip", "gzip: invalid header"},
    };
    for (const auto& [fixture, message] : cases) {
        auto entries = readAll(fixturePath(fixture));
        // readAll drops the entries it had gathered before the failure, so damage late in an
        // archive fails the whole call too.
        ASSERT_FALSE(entries) << fixture;
        EXPECT_EQ(entries.error().message, message) << fixture;
    }
}

TEST(TarReaderTest, UnreadDataIsSkipped) {
    auto r = openTarGz(fixturePath("gnutar_pax.tar.gz"));
    ASSERT_TRUE(r);
    size_t count = 0;
    for (;;) {
        auto h = r->next();
        ASSERT_TRUE(h) << h.error().message;
        if (!*h) break;
        ++count;
    }
    // A lower bound is enough: if skipping landed off a block boundary, next() would be expected
    // to fail on a checksum before this many headers.
    EXPECT_GE(count, 10u);
    auto again = r->next();  // stays at the end
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace kestrova
