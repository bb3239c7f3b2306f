/*
 * Tests the ZIP reader and the conversions of member names, using prepared archives, archives
 * built in memory and damaged copies. The usual path is openZip, which fills the member list, then
 * findMember to pick an entry, then readMember, which opens that entry's stream and drains it. A
 * fault can therefore appear at one of three stages: opening the archive, opening a member, or
 * reading it, and the tests pin down which faults still let the archive open. Built or altered
 * archives go to a TempDir first, because openZip takes a path. Many error messages are compared
 * word for word, so rewording one in the reader means changing it here too.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "archive_fixtures.h"
#include "archive_writer.h"
#include "base/platform.h"
#include "archive/member_names.h"
#include "archive/zip_reader.h"
#include "test_support.h"

namespace kestrova {
namespace {

using test::fixturePath;

// The thousands pick the directory and the full number names the file, so names stay unique: 69999
// gives "d069/f69999".
std::string strfmtName(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "d%03d/f%05d", i / 1000, i);
    return buf;
}

// Drains a member through repeated reads until one returns 0 bytes, which marks the end. Errors
// from opening the member and from reading it come back the same way, and bytes gathered before a
// failure are dropped, so a caller gets the whole content or an error.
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

// Compares the full stored name, so a directory is found only with its trailing slash. The first
// of several equal names wins. The pointer refers into a.members and lasts only as long as that
// vector is alive and unchanged; an absent name gives null.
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
        // gtest evaluates the streamed message only when the check fails, so error() is not called
        // on a result that holds an archive.
        ASSERT_TRUE(a) << a.error().message;
        const ZipMember* dir = findMember(*a, "bundle/");
        ASSERT_NE(dir, nullptr);
        EXPECT_TRUE(dir->isDir());
        for (const test::BundleFile& f : test::bundleFiles()) {
            const ZipMember* m = findMember(*a, "bundle/" + f.path);
            // Has to come before the null check below: for the bundle files this archive does not
            // hold, m is null and that is expected.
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
    // Stops the test here on a wrong count, since the lines below index both members.
    ASSERT_EQ(a->members.size(), 2u);
    EXPECT_EQ(a->members[0].name, "z64/stored.txt");
    EXPECT_EQ(a->members[1].name, "z64/deflated.txt");
    // The second local record starts right after the first: 30 bytes of fixed header, 14 for the
    // name "z64/stored.txt", 20 of extra field and 12 of data ("stored data" and a newline), 76 in
    // all.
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
    // The high byte of "version made by" names the system that wrote the entry, and it decides how
    // the attributes are read; the low byte, a version number, is left 0 here.
    constexpr std::uint16_t unix = 3 << 8, osx = 19 << 8, fat = 0, ntfs = 11 << 8, vfat = 14 << 8,
                            amiga = 1 << 8;
    struct Case {
        std::uint16_t madeBy;
        std::uint32_t attrs;
        const char* name;
        unsigned mode;
    };
    // Unix and macOS makers keep a Unix mode in the upper 16 bits: 0104755 loses its setuid bit
    // and yields 0755. FAT, NTFS and VFAT use DOS bits: 0x10 is a directory, 0x01 read-only, which
    // clears the write bits, so 0x11 yields 0777 without 0222, that is 0555. Attributes of another
    // maker are ignored, even 0xFFFF0011, and leave the mode 0. A trailing slash in the name makes
    // a directory under any of these makers tested with it.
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
        {unix, 0120777u << 16, "link", kModeLink | 0777},
        {osx, 0120755u << 16, "link", kModeLink | 0755},
        {fat, 0x20, "not/a/link", 0666},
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
    // Damage to one member must not spoil its neighbours: the archive opens and the good member
    // still reads in full.
    EXPECT_EQ(readMember(*a, *findMember(*a, "a/good.txt")).value(), "good\n");
    // The CRC covers the whole content, so a mismatch can be known only after the last byte. A
    // caller that writes data out as it arrives has already written it when this error comes.
    auto bad = readMember(*a, *findMember(*a, "a/bad.txt"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "zip: a/bad.txt: checksum error");
}

// The descriptor repeats what the central directory says: one left out is no fault, one that
// disagrees is named as such.
TEST(ZipReaderTest, DataDescriptors) {
    auto none = openZip(fixturePath("no_descriptor.zip"));
    ASSERT_TRUE(none);
    EXPECT_EQ(readMember(*none, *findMember(*none, "a.txt")).value(), "aaa\n");
    EXPECT_EQ(readMember(*none, *findMember(*none, "b.txt")).value(), "bbb\n");

    std::string bytes = test::readFile(fixturePath("python_zip64.zip"));
    // The last descriptor belongs to the last member, which is why members.back() is read below.
    const size_t desc = bytes.rfind("PK\x07\x08");
    ASSERT_NE(desc, std::string::npos);
    // Byte 4, just after the signature, is the first byte of the descriptor's CRC. XOR with a
    // nonzero value is sure to change it, while the member's data and its central entry stay
    // intact, so only the comparison with the descriptor can fail.
    bytes[desc + 4] ^= 0x55;
    test::TempDir dir;
    test::writeFile(dir.join("desc.zip"), bytes);
    auto a = openZip(dir.join("desc.zip"));
    // Opening still succeeds, since the descriptor is compared only once the member is read.
    ASSERT_TRUE(a);
    auto r = readMember(*a, a->members.back());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "zip: bundle/resources/app.asar: data descriptor does not match the central "
              "directory");
}

// A self-extractor: the archive behind a program, its offsets counted from the archive's start.
TEST(ZipReaderTest, DataInFrontOfTheArchive) {
    for (const char* fixture : {"sfx.zip", "sfx_zip64.zip"}) {
        SCOPED_TRACE(fixture);
        auto a = openZip(fixturePath(fixture));
        ASSERT_TRUE(a) << a.error().message;
        for (const ZipMember& m : a->members) {
            // Directories carry no content to check; the files prove that the shifted offsets lead
            // to real local headers.
            if (m.isDir()) continue;
            auto data = readMember(*a, m);
            EXPECT_TRUE(data) << m.name << ": " << data.error().message;
        }
    }
}

TEST(ZipReaderTest, EncryptedAndUnknownMethodMembersAreRefused) {
    auto enc = openZip(fixturePath("encrypted.zip"));
    ASSERT_TRUE(enc);
    // The refusal comes from opening the member, not the archive, so an archive with encrypted
    // entries can still be listed.
    auto s = openZipMember(*enc, enc->members.at(0));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "zip: bundle/kestrova.exe: encrypted members are not supported");

    // bzip2 (12) written into the central directory of a deflated member.
    std::string bytes = test::readFile(fixturePath("single.zip"));
    const size_t cd = bytes.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    // The method is a 16-bit little-endian field at offset 10 of a central header, and its high
    // byte is already 0. The local header keeps the old method, so the 12 in the message shows
    // that the central directory's value is the one used.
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
    // Half a file loses the end record, which sits at the tail. The last case keeps the final 60
    // bytes but drops the 140 before them, so what the end record says about the directory no
    // longer fits the file.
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
    // A missing file carries its own error kind, so callers can tell it from a damaged archive.
    EXPECT_TRUE(hasKind(missing.error(), ErrorKind::NotFound));
}

TEST(ZipReaderTest, MembersReadFromSeveralThreadsAtOnce) {
    auto a = openZip(fixturePath("infozip.zip"));
    ASSERT_TRUE(a);
    // Filled before the threads start and only read afterwards, so it needs no lock.
    std::map<std::string, std::string> expected;
    for (const test::BundleFile& f : test::bundleFiles()) expected["bundle/" + f.path] = f.content;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // The threads share one open archive, while each readMember call opens a stream of its
        // own. Any state shared between streams, such as a common file position, would show up as
        // mixed content. Failures are counted in an atomic and checked once on the main thread.
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                for (const auto& [name, content] : expected) {
                    auto data = readMember(*a, *findMember(*a, name));
                    if (!data || *data != content) ++mismatches;
                }
            }
        });
    }
    // The lambdas hold references to locals of this test, so the threads must finish before the
    // count is read and those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// The Unicode Path extra field: version 1, the CRC-32 of `stored`, then the UTF-8 name.
std::string unicodePathExtra(std::string_view stored, std::string_view unicode, char version = 1,
                             std::uint32_t crcDelta = 0) {
    // A nonzero crcDelta spoils the checksum on purpose, giving a field that does not match its
    // stored name.
    const std::uint32_t crc =
        static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(stored.data()), stored.size())) +
        crcDelta;
    std::string body(1, version);
    // ZIP numbers are little-endian: lowest byte first, whatever the machine's own order.
    for (int i = 0; i < 4; ++i) body += static_cast<char>((crc >> (8 * i)) & 0xFF);
    body += unicode;
    // Header ID 0x7075, then the body's length, both low byte first. For "Привет.txt", 16 bytes in
    // UTF-8, the body is 1 + 4 + 16 = 21 bytes, so the length is written as 15 00 in hex. The body
    // must stay under 65,536 bytes to fit the field.
    std::string field = {'\x75', '\x70', static_cast<char>(body.size() & 0xFF),
                         static_cast<char>(body.size() >> 8)};
    return field + body;
}

TEST(ZipReaderTest, MemberNamePolicy) {
    const std::string cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2.txt";  // Привет.txt in CP866
    // The explicit length is needed because the literal contains zero bytes; without it the string
    // would end after the first byte. It forms a complete field (ID 1, size 8, eight bytes of
    // data) that a parser has to step over to reach the next one.
    const std::string zip64Extra("\x01\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
    struct Case {
        const char* what;
        std::string stored;
        std::uint16_t flags;
        std::string extra;
        std::string name;
    };
    // The Unicode name counts only if its version is 1, its CRC matches the stored name and its
    // text is valid UTF-8; otherwise the stored name is used. A tool that renames an entry but
    // leaves the old field behind is caught by the CRC. The cut field keeps 7 of its 25 bytes
    // while its header still promises 21 of body. Expected OEM names go through oemNameToUtf8, so
    // these cases test which name is chosen, not how its bytes decode.
    const Case cases[] = {
        {"UTF-8 flag", "Привет.txt", 0x0800, "", "Привет.txt"},
        {"UTF-8 without the flag", "Привет.txt", 0, "", "Привет.txt"},
        {"ASCII", "dir/a.txt", 0, "", "dir/a.txt"},
        {"OEM code page", cp866, 0, "", oemNameToUtf8(cp866)},
        {"Unicode Path field", cp866, 0, unicodePathExtra(cp866, "Привет.txt"), "Привет.txt"},
        {"Unicode Path after another field", cp866, 0,
         zip64Extra + unicodePathExtra(cp866, "Привет.txt"), "Привет.txt"},
        {"Unicode Path of a renamed member", "new.txt", 0,
         unicodePathExtra("old.txt", "Старое.txt"), "new.txt"},
        {"Unicode Path with a wrong CRC", cp866, 0, unicodePathExtra(cp866, "Привет.txt", 1, 1),
         oemNameToUtf8(cp866)},
        {"Unicode Path of an unknown version", cp866, 0, unicodePathExtra(cp866, "Привет.txt", 2),
         oemNameToUtf8(cp866)},
        {"Unicode Path that is not UTF-8", cp866, 0, unicodePathExtra(cp866, "\xFF.txt"),
         oemNameToUtf8(cp866)},
        {"Unicode Path cut short", cp866, 0, unicodePathExtra(cp866, "Привет.txt").substr(0, 7),
         oemNameToUtf8(cp866)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zipMemberName(c.stored, c.flags, c.extra), c.name) << c.what;
    }
}

TEST(ZipReaderTest, NamesInTheEncodingsToolsWrite) {
    const std::string cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2.txt";
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"utf8_flag.zip", {"Привет.txt"}},
        {"utf8_noflag.zip", {"Привет.txt"}},
        {"oem_cp866.zip", {oemNameToUtf8(cp866)}},
        {"unicode_extra.zip", {"Привет.txt", "renamed.txt"}},
    };
    for (const auto& [fixture, names] : cases) {
        SCOPED_TRACE(fixture);
        auto a = openZip(fixturePath(fixture));
        ASSERT_TRUE(a) << a.error().message;
        std::vector<std::string> got;
        for (const ZipMember& m : a->members) got.push_back(m.name);
        // Comparing whole lists also catches a missing, extra or reordered member.
        EXPECT_EQ(got, names);
    }
}

// Entries sharing local data would write far more than the archive holds.
TEST(ZipReaderTest, OverlappingMembersAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"overlap_bomb.zip", "members overlap: bomb.txt and copy00.txt"},
        {"overlap_partial.zip", "members overlap: a.txt and b.txt"},
    };
    for (const auto& [fixture, what] : cases) {
        // The overlap is found while opening, before a single member is unpacked.
        auto a = openZip(fixturePath(fixture));
        ASSERT_FALSE(a) << fixture;
        EXPECT_EQ(a.error().message, "zip: " + fixturePath(fixture) + ": " + what);
    }
    // Members of real tools, with data descriptors and ZIP64 fields, do not touch.
    for (const char* fixture : {"infozip.zip", "sevenzip.zip", "python_zip64.zip",
                                "handmade_zip64.zip", "many25.zip", "empty.zip"}) {
        EXPECT_TRUE(openZip(fixturePath(fixture))) << fixture;
    }
}

// Overwrites two bytes in place, low byte first, and does not grow the string, so at + 1 must lie
// inside it. 4,464 (0x1170) is stored as 70 11.
void setLe16(std::string& bytes, size_t at, std::uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xFF);
    bytes[at + 1] = static_cast<char>(v >> 8);
}

// Same rule for four bytes: 0x90000000 is stored as 00 00 00 90.
void setLe32(std::string& bytes, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The end record's two member counts (this disk's and the total).
void setEndCount(std::string& zip, std::uint16_t count) {
    // Searches from the back because the end record closes the archive. A failed ASSERT leaves
    // only this helper, not the calling test, and the macro requires a function returning void.
    const size_t end = zip.rfind("PK\x05\x06");
    ASSERT_NE(end, std::string::npos);
    setLe16(zip, end + 8, count);
    setLe16(zip, end + 10, count);
}

// The count in the end record is 16 bits wide and tools let it wrap or leave it wrong; the
// directory's size and offset say where the members are. Nothing is dropped.
TEST(ZipReaderTest, EveryMemberOfTheDirectoryWhateverTheCount) {
    test::Members many;
    for (int i = 0; i < 70000; ++i) many.push_back({strfmtName(i), ""});
    test::TempDir dir;
    const std::string manyZip = dir.join("many.zip");
    test::writeFile(manyZip, test::makeZip(many));  // 70,000 written as 4,464
    auto a = openZip(manyZip);
    ASSERT_TRUE(a) << a.error().message;
    // declaredCount keeps the raw 16-bit value, 70,000 - 65,536 = 4,464, while the member list
    // holds what the directory really contains.
    EXPECT_EQ(a->declaredCount, 70000u % 65536u);
    ASSERT_EQ(a->members.size(), 70000u);
    EXPECT_EQ(a->members.back().name, strfmtName(69999));

    // Wrong counts on both sides of the true 3. 65535 is also the value that ZIP64 archives use to
    // point to their larger record; here it must pass as just another wrong count.
    for (const std::uint16_t count : {0, 1, 2, 4, 65535}) {
        SCOPED_TRACE(count);
        std::string three = test::makeZip({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
        setEndCount(three, count);
        test::writeFile(dir.join("three.zip"), three);
        auto t = openZip(dir.join("three.zip"));
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(t->members.size(), 3u);
        EXPECT_EQ(t->declaredCount, count);
        // Reading the last member shows that it was located properly, not merely counted.
        EXPECT_EQ(*readMember(*t, t->members.at(2)), "c");
    }
}

// What the end record claims is never allocated: a directory larger than any core's is
// refused by its size, a smaller one is read in pieces and fails at its first bad header.
TEST(ZipReaderTest, ACentralDirectoryIsBoundedAndReadInPieces) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::uint64_t size;  // of the zeros the claimed directory spans
        std::string message;
    };
    // 0x90000000 is above 2^31, so a size held in a signed 32-bit integer would turn negative and
    // slip under the bound. The 100 MB case passes the bound and fails because zeros lack a
    // central header's signature.
    const Case cases[] = {
        {"400 MB", 400u << 20,
         "central directory of 419430400 bytes is larger than a core archive needs"},
        {"over 2 GB", 0x90000000u,
         "central directory of 2415919104 bytes is larger than a core archive needs"},
        {"within the bound", 100u << 20, "invalid central directory header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = dir.join("zeros.zip");
        // resize_file works only on an existing file, so an empty one is made first; this also
        // clears the previous case's content.
        test::writeFile(p, "");
        std::filesystem::resize_file(fsPath(p), c.size);  // a hole: no disk space taken
        // An end record without a comment is 22 bytes: the signature and 18 more. The directory
        // offset stays 0, so the claimed directory spans exactly the zeros in front of this
        // record.
        std::string end = "PK\x05\x06" + std::string(18, '\0');
        setLe16(end, 8, 1);
        setLe16(end, 10, 1);
        setLe32(end, 12, static_cast<std::uint32_t>(c.size));
        // Appending keeps the hole in place. The stream is a temporary, so it is flushed and
        // closed at the end of this statement, before openZip reads the file.
        std::ofstream(fsPath(p), std::ios::binary | std::ios::app) << end;
        auto a = openZip(p);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, "zip: " + p + ": " + c.message);
    }
}

// The local header's own name and extra lengths decide where the data starts: an extra field
// that pushes one member's data into the next record is an overlap, as one that the central
// sizes show.
TEST(ZipReaderTest, LocalRecordsThatShareBytesAreRefused) {
    const std::string b = "second member's bytes\n";
    std::string zip = test::makeZip({{"a.txt", b}, {"b.txt", b}});
    // a.txt's local extra length: its data now starts where b.txt's record begins.
    const size_t bLocal = zip.find("PK\x03\x04", 4);
    ASSERT_NE(bLocal, std::string::npos);
    // Offset 28 of a local header holds the extra field's length, and a.txt's header is at the
    // start of the file. Its data now begins at 30 + 5 (name) + 22 (extra) = 57. The central
    // directory is untouched, so the overlap shows only if the local lengths are read.
    setLe16(zip, 28, static_cast<std::uint16_t>(b.size()));
    test::TempDir dir;
    test::writeFile(dir.join("shared.zip"), zip);
    auto a = openZip(dir.join("shared.zip"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message,
              "zip: " + dir.join("shared.zip") + ": members overlap: a.txt and b.txt");
}

// Deflate yields at most 1,032 bytes of one: a size beyond is a lie of the directory.
TEST(ZipReaderTest, ASizeDeflatedDataCannotReachIsRefused) {
    auto a = openZip(fixturePath("huge_declared.zip"));
    ASSERT_FALSE(a);
    // The declared size is 2^50 bytes, refused on opening. Only the start of the message is
    // compared; the limit it goes on to name is left open.
    EXPECT_TRUE(
        a.error().message.starts_with("zip: huge.bin: declares 1125899906842624 bytes, "
                                      "more than its "))
        << a.error().message;
}

TEST(MemberNamesTest, Cp437) {
    // ASCII passes through unchanged. The third case uses the bytes that spell "Привет" in CP866:
    // read as CP437 they must give these Latin and Greek characters, with no guessing at another
    // code page.
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", "plain.txt"},
        {"\x80\x81\x9B\xE1\xFF", "\u00C7\u00FC\u00A2\u00DF\u00A0"},
        {"\x8F\xE0\xA8\xA2\xA5\xE2", "\u00C5\u03B1\u00BF\u00F3\u00D1\u0393"},
        {"\xB0\xDB\xF8", "\u2591\u2588\u00B0"},
    };
    for (const auto& [raw, utf8] : cases) EXPECT_EQ(cp437ToUtf8(raw), utf8) << utf8;
}

// The key Windows compares names by: the platform's own rule, so this runs under Wine too.
TEST(MemberNamesTest, WindowsNameKey) {
    // Names that differ only in case must get one key, or two archive members could land on the
    // same file on Windows. "ÿ" is a telling pair, as its capital lies outside Latin-1.
    const std::pair<const char*, const char*> same[] = {
        {"readme.txt", "README.TXT"},
        {"Data/Sub/x", "data/sub/X"},
        {"файл", "ФАЙЛ"},
        {"ёж", "ЁЖ"},
        {"ђура", "ЂУРА"},
        {"édith", "ÉDITH"},
        {"þorn", "ÞORN"},
        {"ÿ", "Ÿ"},
        {"ґанок", "ҐАНОК"},
    };
    for (const auto& [a, b] : same) EXPECT_EQ(windowsNameKey(a), windowsNameKey(b)) << a;
    // Only case is folded: accents and trailing spaces still count. "÷" and "×" sit 0x20 apart,
    // just like Latin-1 letter pairs, so a blanket offset would wrongly merge them.
    const std::pair<const char*, const char*> different[] = {
        {"a.txt", "b.txt"}, {"файл", "фаил"}, {"e", "é"}, {"÷", "×"}, {"a", "a "},
    };
    for (const auto& [a, b] : different) EXPECT_NE(windowsNameKey(a), windowsNameKey(b)) << a;
}

TEST(MemberNamesTest, SimpleUpperCase) {
    // The distance to the capital varies: 0x20 for "а", 0x50 for "ѐ", 1 for "ѣ", and "ÿ" leaves
    // its block altogether. Characters without case, such as "÷" and "日本", stay as they are, and
    // bytes that are not valid UTF-8 come back unchanged instead of being dropped or replaced.
    const std::pair<const char*, const char*> cases[] = {
        {"abc-XYZ_09", "ABC-XYZ_09"},
        {"àéîõü÷ÿ", "ÀÉÎÕÜ÷Ÿ"},
        {"привет, мир", "ПРИВЕТ, МИР"},
        {"ѐѓєѕіїјљњћќѝўџ", "ЀЃЄЅІЇЈЉЊЋЌЍЎЏ"},
        {"ѣґӂӑӏ", "ѢҐӁӐӀ"},
        {"日本", "日本"},
        {"\xFF\xC3", "\xFF\xC3"},
    };
    for (const auto& [in, upper] : cases) EXPECT_EQ(simpleUpperCase(in), upper) << in;
}

}  // namespace
}  // namespace kestrova
