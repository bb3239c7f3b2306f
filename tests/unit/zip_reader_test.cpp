#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "archive_fixtures.h"
#include "install/zip_reader.h"
#include "test_support.h"

namespace kestrova {
namespace {

using test::fixturePath;

Result<std::string> readMember(const ZipArchive& a, const ZipMember& m) {
    auto s = openZipMember(a, m);
    if (!s) return std::unexpected(s.error());
    std::string out;
    char buf[7000];  // odd size: reads end mid-block
    for (;;) {
        auto n = s->read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

const ZipMember* findMember(const ZipArchive& a, std::string_view name) {
    for (const ZipMember& m : a.members) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

TEST(ZipReaderTest, ReadsArchivesOfRealTools) {
    // Info-ZIP with an archive comment, 7z, and Python's zipfile with ZIP64 local fields and
    // data descriptors (written to an unseekable stream).
    for (const char* fixture : {"infozip.zip", "sevenzip.zip", "python_zip64.zip"}) {
        SCOPED_TRACE(fixture);
        auto a = openZip(fixturePath(fixture));
        ASSERT_TRUE(a) << a.error().message;
        const ZipMember* dir = findMember(*a, "bundle/");
        ASSERT_NE(dir, nullptr);
        EXPECT_TRUE(dir->isDir());
        for (const test::BundleFile& f : test::bundleFiles()) {
            const ZipMember* m = findMember(*a, "bundle/" + f.path);
            if (std::string_view(fixture) == "python_zip64.zip" && f.path != "kestrova.exe" &&
                f.path != "resources/app.asar") {
                continue;  // that archive holds only these two
            }
            ASSERT_NE(m, nullptr) << f.path;
            EXPECT_EQ(m->mode, f.mode) << f.path;
            auto data = readMember(*a, *m);
            ASSERT_TRUE(data) << data.error().message;
            EXPECT_EQ(*data, f.content) << f.path;
        }
    }
}

TEST(ZipReaderTest, Zip64EndRecordLocatorAndExtraField) {
    auto a = openZip(fixturePath("handmade_zip64.zip"));
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_EQ(a->members.size(), 2u);
    EXPECT_EQ(a->members[0].name, "z64/stored.txt");
    EXPECT_EQ(a->members[1].name, "z64/deflated.txt");
    EXPECT_EQ(a->members[1].localHeaderOffset, 30u + 14 + 20 + 12);
    EXPECT_EQ(a->members[0].mode, 0640u);
    EXPECT_EQ(readMember(*a, a->members[0]).value(), "stored data\n");
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "deflated ";
    EXPECT_EQ(readMember(*a, a->members[1]).value(), expected);
}

TEST(ZipReaderTest, MembersInCentralDirectoryOrder) {
    auto a = openZip(fixturePath("many25.zip"));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->members.size(), 25u);
    for (size_t i = 0; i < 25; ++i)
        EXPECT_EQ(a->members[i].name, strfmt("f%02d.txt", static_cast<int>(i)));
}

TEST(ZipReaderTest, ModeFromMakerAndAttributes) {
    constexpr std::uint16_t unix = 3 << 8, osx = 19 << 8, fat = 0, ntfs = 11 << 8, vfat = 14 << 8,
                            amiga = 1 << 8;
    struct Case {
        std::uint16_t madeBy;
        std::uint32_t attrs;
        const char* name;
        unsigned mode;
    };
    const Case cases[] = {
        {unix, 0100755u << 16, "a", 0755},
        {unix, 0104755u << 16, "setuid", 0755},
        {unix, 040700u << 16, "d", kModeDir | 0700},
        {osx, 0100444u << 16, "ro", 0444},
        {fat, 0x20, "f", 0666},
        {fat, 0x21, "ro", 0444},
        {fat, 0x10, "d", kModeDir | 0777},
        {fat, 0x11, "d", kModeDir | 0555},
        {ntfs, 0x01, "ro", 0444},
        {vfat, 0x00, "f", 0666},
        {amiga, 0xFFFF0011u, "f", 0},
        {amiga, 0, "x/", kModeDir},
        {unix, 0100644u << 16, "slash/", kModeDir | 0644},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zipMemberMode(c.madeBy, c.attrs, c.name), c.mode) << c.name << " " << c.madeBy;
    }
    // The same rules read from archives written on FAT and by an unknown maker.
    auto fatZip = openZip(fixturePath("fat.zip"));
    ASSERT_TRUE(fatZip);
    EXPECT_EQ(findMember(*fatZip, "dir/")->mode, kModeDir | 0777);
    EXPECT_EQ(findMember(*fatZip, "dir/ro.txt")->mode, 0444u);
    EXPECT_EQ(findMember(*fatZip, "dir/rw.txt")->mode, 0666u);
    auto other = openZip(fixturePath("other_maker.zip"));
    ASSERT_TRUE(other);
    EXPECT_EQ(findMember(*other, "x/")->mode, kModeDir);
    EXPECT_EQ(findMember(*other, "x/f.txt")->mode, 0u);
}

TEST(ZipReaderTest, CorruptMemberIsAnErrorAtItsEnd) {
    auto a = openZip(fixturePath("crc.zip"));
    ASSERT_TRUE(a);
    EXPECT_EQ(readMember(*a, *findMember(*a, "a/good.txt")).value(), "good\n");
    auto bad = readMember(*a, *findMember(*a, "a/bad.txt"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "zip: a/bad.txt: checksum error");
}

TEST(ZipReaderTest, EncryptedAndUnknownMethodMembersAreRefused) {
    auto enc = openZip(fixturePath("encrypted.zip"));
    ASSERT_TRUE(enc);
    auto s = openZipMember(*enc, enc->members.at(0));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "zip: bundle/kestrova.exe: encrypted members are not supported");

    // bzip2 (12) written into the central directory of a deflated member.
    std::string bytes = test::readFile(fixturePath("single.zip"));
    const size_t cd = bytes.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    bytes[cd + 10] = 12;
    test::TempDir dir;
    test::writeFile(dir.join("bzip2.zip"), bytes);
    auto a = openZip(dir.join("bzip2.zip"));
    ASSERT_TRUE(a);
    auto m = openZipMember(*a, a->members.at(0));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "zip: x/kestrova.exe: unsupported compression method 12");
}

TEST(ZipReaderTest, DamagedArchivesFailToOpen) {
    test::TempDir dir;
    const std::string whole = test::readFile(fixturePath("infozip.zip"));
    const std::pair<const char*, std::string> cases[] = {
        {"not a zip", "plain text, no directory at all"},
        {"empty file", ""},
        {"first half", whole.substr(0, whole.size() / 2)},
        {"directory cut", whole.substr(0, whole.size() - 200) + whole.substr(whole.size() - 60)},
    };
    for (const auto& [what, content] : cases) {
        const std::string p = dir.join("damaged.zip");
        test::writeFile(p, content);
        auto a = openZip(p);
        EXPECT_FALSE(a) << what;
    }
    auto missing = openZip(dir.join("missing.zip"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(hasKind(missing.error(), ErrorKind::NotFound));
}

TEST(ZipReaderTest, MembersReadFromSeveralThreadsAtOnce) {
    auto a = openZip(fixturePath("infozip.zip"));
    ASSERT_TRUE(a);
    std::map<std::string, std::string> expected;
    for (const test::BundleFile& f : test::bundleFiles()) expected["bundle/" + f.path] = f.content;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                for (const auto& [name, content] : expected) {
                    auto data = readMember(*a, *findMember(*a, name));
                    if (!data || *data != content) ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kestrova
