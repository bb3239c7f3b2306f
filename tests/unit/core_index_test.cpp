/*
 * Tests the parser of the text index that describes a zip archive member by member. One valid
 * index is the base: it is read field by field, then changed by small edits that must each be
 * refused with the right line number and words, or accepted when they sit exactly on a bound. Two
 * further tests go the other way, writing an index with the support code and parsing it back. The
 * last one compares the parsed members with what the zip reader finds in real archives.
 */
#include "install/core_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "archive_writer.h"
#include "base/strfmt.h"
#include "core_index_support.h"
#include "archive/zip_reader.h"
#include "test_support.h"

namespace kestrova {
namespace {

const std::string kShaA(64, 'a'), kShaB(64, 'b'), kShaC(64, 'c'), kShaD(64, 'd');

// Three records that follow each other from the archive's start: a deflated member, a stored
// one with an extra field, and a deflated one with a data descriptor and escaped bytes in its
// name.
const std::string kValid =
    "kestrova-core-index-v1\n"
    "archive 1000 " +
    kShaD +
    "\n"
    "member 0 134 8 1c291ca3 90 300 798 0 2175008768 " +
    kShaA +
    " - dir/a file.txt\n"
    "member 134 53 0 0a0b0c0d 12 12 798 2048 2175008768 " +
    kShaB +
    " 5554050003d2a1b261 readme%25.txt\n"
    "member 187 209 8 00c0ffee 150 5000 20 8 32 " +
    kShaC +
    " - dir/%0Anew%7fline\n"
    "end\n";

// The record lengths of kValid add up: 30 bytes of local header, the name and the data give 30 +
// 14 + 90 = 134 and 30 + 11 + 12 = 53; the third adds a 16-byte data descriptor, 30 + 13 + 150 +
// 16 = 209. The name counts with its escapes decoded. The records therefore end at 187 + 209 =
// 396, well inside the 1000 bytes of the archive.
TEST(CoreIndexTest, ReadsEveryField) {
    auto index = parseCoreIndex(kValid);
    ASSERT_TRUE(index) << index.error().message;
    EXPECT_EQ(index->archiveSize, 1000);
    EXPECT_EQ(index->archiveSha256, kShaD);
    // Fatal on a wrong count, because the elements are indexed below.
    ASSERT_EQ(index->members.size(), 3u);
    const CoreIndexMember& a = index->members[0];
    EXPECT_EQ(a.recordOffset, 0u);
    EXPECT_EQ(a.recordLength, 134u);
    EXPECT_EQ(a.method, 8u);
    EXPECT_EQ(a.crc32, 0x1c291ca3u);
    EXPECT_EQ(a.compressedSize, 90u);
    EXPECT_EQ(a.uncompressedSize, 300u);
    EXPECT_EQ(a.versionMadeBy, 798u);
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.externalAttrs, 2175008768u);
    EXPECT_EQ(a.sha256, kShaA);
    EXPECT_EQ(a.centralExtra, "");
    EXPECT_EQ(a.storedName, "dir/a file.txt");
    // The length is given because the field contains a zero byte, which would end a plain literal
    // early.
    EXPECT_EQ(index->members[1].centralExtra, std::string("UT\x05\x00\x03\xd2\xa1\xb2\x61", 9));
    EXPECT_EQ(index->members[1].storedName, "readme%.txt");
    EXPECT_EQ(index->members[2].crc32, 0x00c0ffeeu);
    EXPECT_EQ(index->members[2].flags, 8u);
    EXPECT_EQ(index->members[2].storedName, "dir/\nnew\x7Fline");
}

using Edits = std::vector<std::pair<std::string, std::string>>;  // from, to

// The valid index with the first `from` of each edit replaced by its `to`.
std::string edited(const Edits& edits) {
    std::string text = kValid;
    // The edits apply in order, each to the text the earlier ones left.
    for (const auto& [from, to] : edits) {
        const size_t at = text.find(from);
        // A misspelt `from` would leave the index valid and the case testing nothing, so it fails
        // the test by itself.
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// Each case is a small edit of the valid index; the error names its line and the fault.
TEST(CoreIndexTest, RefusesWhatIsNotExactlyAnIndex) {
    struct Case {
        const char* what;
        Edits edits;
        size_t line;  // 0: before any line
        std::string words;
        // The default limits apply unless a case sets its own.
        CoreIndexLimits limits{};
    };
    std::string crlf;
    for (const char ch : kValid) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    // The start of a member line up to its content digest, for edits that insert a line or need to
    // hit one field of one member.
    const std::string memberA = "member 0 134 8 1c291ca3 90 300 798 0 2175008768 " + kShaA;
    const std::string memberB = "member 134 53 0 0a0b0c0d 12 12 798 2048 2175008768 " + kShaB;
    // A local header with the longest name and extra field, the data and a ZIP64 descriptor.
    const std::string longest = std::to_string(30 + 150 + 0xFFFF + 0xFFFF + 24);
    // One byte above the longest record, 131,275 against 131,274. The two 0xFFFF terms are the
    // largest values that the 16-bit name and extra lengths of a local header can hold.
    const std::string tooLong = std::to_string(30 + 150 + 0xFFFF + 0xFFFF + 24 + 1);
    const Case cases[] = {
        {"another format", {{"index-v1", "index-v2"}}, 1, "not a kestrova-core-index-v1 index"},
        {"empty", {{kValid, ""}}, 1, "empty"},
        {"no archive line", {{kValid, "kestrova-core-index-v1\n"}}, 2, "missing the archive line"},
        {"archive line with a field more", {{" " + kShaD, " 7 " + kShaD}}, 2, "expected \"archive"},
        {"archive size too large",
         {{"archive 1000", "archive 9223372036854775808"}},
         2,
         "archive size is out of range"},
        {"archive sha upper case",
         {{"archive 1000 dddd", "archive 1000 DDDD"}},
         2,
         "archive sha256 is not 64 lower-case hex"},
        {"archive sha of 63 digits",
         {{"archive 1000 d", "archive 1000 "}},
         2,
         "archive sha256 is not 64"},
        {"missing end", {{"end\n", ""}}, 6, "missing the end line"},
        {"end without line end", {{"end\n", "end"}}, 6, "the last line has no line end"},
        {"text after end", {{"end\n", "end\nx"}}, 7, "text after the end line"},
        {"empty line after end", {{"end\n", "end\n\n"}}, 7, "text after the end line"},
        {"member after end",
         {{"end\n", "end\n" + memberA + " - late\n"}},
         7,
         "text after the end line"},
        {"CRLF line ends", {{kValid, crlf}}, 1, "carriage return"},
        {"tab between fields", {{"member 134 ", "member\t134 "}}, 4, "raw control byte 0x09"},
        {"raw DEL in a name", {{"%7f", "\x7f"}}, 5, "raw control byte 0x7F"},
        {"empty line", {{memberB, "\n" + memberB}}, 4, "expected a member line or the end line"},
        {"unknown line", {{"member 134 ", "entry 134 "}}, 4, "expected a member line"},
        {"leading zero", {{"member 134 ", "member 0134 "}}, 4, "record offset has a leading zero"},
        {"plus sign",
         {{"member 134 ", "member +134 "}},
         4,
         "record offset is not a decimal number"},
        {"two spaces", {{"member 134 ", "member  134 "}}, 4, "record offset is not a decimal"},
        {"size of 2^64",
         {{" 90 300 ", " 18446744073709551616 300 "}},
         3,
         "compressed size is out of range"},
        {"method beyond 16 bits", {{"0 134 8 ", "0 134 65536 "}}, 3, "method is out of range"},
        {"flags beyond 16 bits", {{" 798 2048 ", " 798 65536 "}}, 4, "flags is out of range"},
        {"attributes beyond 32 bits",
         {{" 798 0 2175008768 ", " 798 0 4294967296 "}},
         3,
         "external attributes is out of range"},
        {"crc of 7 digits", {{"1c291ca3", "1c291ca"}}, 3, "crc32 is not 8 lower-case hex digits"},
        {"crc upper case", {{"1c291ca3", "1C291CA3"}}, 3, "crc32 is not 8 lower-case hex digits"},
        {"content sha not hex",
         {{"2175008768 aaaa", "2175008768 gaaa"}},
         3,
         "content sha256 is not 64 lower-case hex"},
        {"odd-length extra", {{"d2a1b261", "d2a1b26"}}, 4, "central extra has an odd number"},
        {"upper-case extra", {{"d2a1b261", "D2A1B261"}}, 4, "central extra is neither - nor"},
        {"empty extra field",
         {{kShaB + " 5554050003d2a1b261 ", kShaB + "  "}},
         4,
         "central extra is neither - nor"},
        {"empty name", {{"readme%25.txt\n", "\n"}}, 4, "stored name is empty"},
        {"name missing", {{" readme%25.txt\n", "\n"}}, 4, "has 11 fields, not 12"},
        {"broken escape",
         {{"readme%25.txt", "readme%2.txt"}},
         4,
         "stored name has a % not followed"},
        {"escape at the end",
         {{"readme%25.txt", "readme%2"}},
         4,
         "stored name has a % not followed"},
        {"record past the end", {{"archive 1000", "archive 395"}}, 5, "record outside the archive"},
        {"record length overflowing",
         {{"member 187 209 ", "member 187 18446744073709551615 "}},
         5,
         "record outside the archive"},
        {"record offset past the end",
         {{"member 187 209 ", "member 1001 209 "}},
         5,
         "record outside the archive"},
        {"overlapping records",
         {{"member 134 53 ", "member 130 53 "}},
         4,
         "record overlaps the record of line 3"},
        {"two entries on one record",
         {{"member 187 209 ", "member 134 209 "}},
         5,
         "record overlaps the record of line 4"},
        {"overlap out of order",
         {{"member 0 134 ", "member 200 134 "}},
         3,
         "record overlaps the record of line 5"},
        {"record too short for its data",
         {{"member 0 134 ", "member 0 119 "}},
         3,
         "record too short for its 90 compressed bytes"},
        {"record shorter than a local header",
         {{"member 134 53 0 0a0b0c0d 12 12 ", "member 134 29 0 0a0b0c0d 0 0 "}},
         4,
         "record too short for its 0 compressed bytes"},
        {"record longer than one can be",
         {{"archive 1000", "archive 200000"}, {"member 187 209 ", "member 187 " + tooLong + " "}},
         5,
         "record longer than one member's record can be"},
        {"stored member with two sizes",
         {{" 12 12 ", " 12 13 "}},
         4,
         "stored member's sizes differ"},
        {"deflate ratio no data can reach",
         {{" 90 300 ", " 90 10000000000 "}},
         3,
         "declares 10000000000 bytes, more than its 90 compressed bytes can hold"},
        {"too many members", {}, 5, "more than 2 members", {.maxMembers = 2}},
        {"over the size bound",
         {{"end\n", "end\n" + std::string(kCoreIndexMaxBytes, 'x')}},
         0,
         strfmt("%llu bytes, more than the 16777216 an index may have",
                static_cast<unsigned long long>(kValid.size() + kCoreIndexMaxBytes))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = edited(c.edits);
        auto index = parseCoreIndex(text, c.limits);
        // An accepted index has no error to read, so the case is marked as failed and the loop
        // goes on to the next.
        if (index) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        EXPECT_EQ(index.error().kind, ErrorKind::Invalid);
        const std::string prefix =
            c.line ? "index line " + std::to_string(c.line) + ": " : std::string("index: ");
        EXPECT_TRUE(index.error().message.starts_with(prefix)) << index.error().message;
        EXPECT_NE(index.error().message.find(c.words), std::string::npos) << index.error().message;
    }
    // Each bound itself is allowed.
    EXPECT_TRUE(parseCoreIndex(edited({{"member 0 134 ", "member 0 120 "}})));
    // The third record ends at 187 + 209 = 396, exactly the archive's size; the refused case above
    // is one byte smaller.
    EXPECT_TRUE(parseCoreIndex(edited({{"archive 1000", "archive 396"}})));
    // The archive has to grow as well, or the long record would be refused for leaving it: 187 +
    // 131,274 = 131,461.
    EXPECT_TRUE(parseCoreIndex(edited(
        {{"archive 1000", "archive 200000"}, {"member 187 209 ", "member 187 " + longest + " "}})));
    EXPECT_TRUE(parseCoreIndex(edited({{" 90 300 ", " 90 158416 "}})));  // 90 * 1032 + 65536
    // Both limits are inclusive: the text is exactly maxBytes long and has exactly maxMembers
    // members.
    EXPECT_TRUE(parseCoreIndex(kValid, {.maxBytes = kValid.size(), .maxMembers = 3}));
    // Encrypted members and unknown methods are for the install to refuse, as in an archive.
    std::string encrypted = kValid;
    // Sets the lowest flag bit of the first member, which marks encryption in the ZIP format. The
    // replaced text is 7 characters long, and the one in the next edit 17.
    encrypted.replace(encrypted.find(" 798 0 "), 7, " 798 1 ");
    encrypted.replace(encrypted.find("member 187 209 8 "), 17, "member 187 209 99 ");
    EXPECT_TRUE(parseCoreIndex(encrypted));
}

TEST(CoreIndexTest, NamesRoundTripWithEveryByte) {
    CoreIndex index;
    // Large enough to hold all the records laid out below, since the parser refuses one that
    // reaches past the archive.
    index.archiveSize = 1u << 20;
    index.archiveSha256 = kShaD;
    // The names contain what could break a line-based text format: spaces at either end, percent
    // signs, control bytes, a NUL and bytes that are not UTF-8. The explicit lengths, 11 and 8,
    // count the escapes as one byte each; without its length the last name would stop at the NUL.
    const std::string names[] = {
        "with spaces/a b  c ",
        "100%/50%.txt",
        std::string("ctl/\x01\x1f\x7f\ttab", 11),
        "raw/\xff\xfe\x80.bin",  // not UTF-8
        " leading space",
        std::string("nul\0byte", 8),
    };
    // Each record starts where the one before ended, so none overlap.
    std::uint64_t offset = 0;
    for (const std::string& name : names) {
        CoreIndexMember m;
        m.recordOffset = offset;
        // Local header, name and 7 bytes of data, with no room left over.
        m.recordLength = 30 + name.size() + 7;
        m.compressedSize = m.uncompressedSize = 7;
        m.crc32 = 0xdeadbeef;
        m.versionMadeBy = 0x031e;
        m.externalAttrs = 0x81a40000;
        m.sha256 = kShaA;
        // Seven bytes again with an explicit length, because two of them are zero.
        m.centralExtra = std::string("\x75\x70\x03\x00\x01\x00\xff", 7);
        m.storedName = name;
        offset += m.recordLength;
        index.members.push_back(m);
    }
    const std::string text = test::formatCoreIndex(index);
    // The name is the last field and runs to the line end, so its inner and trailing spaces need
    // no escape.
    EXPECT_NE(text.find(" 757003000100ff with spaces/a b  c \n"), std::string::npos) << text;
    EXPECT_NE(text.find(" 100%25/50%25.txt\n"), std::string::npos) << text;
    // Control bytes, the tab and DEL are written as upper-case escapes, the percent sign likewise
    // in the line above; bytes from 0x80 up stay raw, as the next check shows.
    EXPECT_NE(text.find(" ctl/%01%1F%7F%09tab\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" raw/\xff\xfe\x80.bin\n"), std::string::npos) << text;
    // Two spaces: one separates the fields and the second belongs to the name.
    EXPECT_NE(text.find("  leading space\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" nul%00byte\n"), std::string::npos) << text;
    auto parsed = parseCoreIndex(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // Compares the whole structure, so a field lost on either side of the trip shows up here.
    EXPECT_EQ(*parsed, index);

    // Escapes in lower case, and of bytes that need none, read the same.
    std::string lower = text;
    lower.replace(lower.find("%1F%7F"), 6, "%1f%7f");
    // Escapes the slash, which needs none, and leaves the escaped percent sign as it is.
    lower.replace(lower.find("/50%25"), 6, "%2f50%25");
    auto parsedLower = parseCoreIndex(lower);
    ASSERT_TRUE(parsedLower) << parsedLower.error().message;
    EXPECT_EQ(*parsedLower, index);
}

// Puts the compared fields into one line of text, so that a failed comparison prints both members
// in full. The data offset is left out, because an index does not hold it.
std::string describe(const ZipMember& m) {
    return strfmt("%s mode=%o made=%u flags=%u method=%u crc=%08x attrs=%08x c=%llu u=%llu at=%llu",
                  m.name.c_str(), m.mode, unsigned(m.versionMadeBy), unsigned(m.flags),
                  unsigned(m.method), unsigned(m.crc32), unsigned(m.externalAttrs),
                  static_cast<unsigned long long>(m.compressedSize),
                  static_cast<unsigned long long>(m.uncompressedSize),
                  static_cast<unsigned long long>(m.localHeaderOffset));
}

// An index written from a zip gives the members that the zip reader reads from the archive
// itself, and its records cover the archive up to the central directory, one after another.
TEST(CoreIndexTest, MembersAreWhatTheZipReaderReads) {
    test::TempDir dir;
    const test::Members members = {{"kestrova.exe", "MZ launcher\n"},
                                   {"resources/app.asar", test::asarText()},
                                   {"empty.txt", ""}};
    test::writeFile(dir.join("unix.zip"), test::makeZip(members));
    // The same members with DOS attributes instead of Unix modes, so the mode has to be derived in
    // another way and must still agree with the zip reader.
    test::writeFile(dir.join("dos.zip"), test::makeZip(members, test::MemberPerms::DosReadOnly));
    const std::string zips[] = {
        dir.join("unix.zip"),
        dir.join("dos.zip"),
        test::fixturePath("infozip.zip"),         // zip, extra fields
        test::fixturePath("sevenzip.zip"),        // 7z
        test::fixturePath("python_zip64.zip"),    // zipfile: data descriptors, ZIP64 fields
        test::fixturePath("handmade_zip64.zip"),  // ZIP64 sizes and offsets in the directory
        test::fixturePath("fat.zip"),             // zipfile, made on FAT: modes by attributes
        test::fixturePath("oem_cp866.zip"),       // an OEM code page name
        test::fixturePath("unicode_extra.zip"),   // Info-ZIP Unicode Path extra fields
        test::fixturePath("utf8_flag.zip"),
    };
    for (const std::string& zip : zips) {
        SCOPED_TRACE(zip);
        auto built = test::coreIndexOfZip(zip);
        ASSERT_TRUE(built) << built.error().message;
        // The index goes through its text form before it is compared, so the writer and the parser
        // are tested together with the conversion.
        const std::string text = test::formatCoreIndex(*built);
        auto index = parseCoreIndex(text);
        ASSERT_TRUE(index) << index.error().message << "\n" << text;
        EXPECT_EQ(*index, *built);
        auto archive = openZip(zip);
        ASSERT_TRUE(archive) << archive.error().message;
        // The loop below indexes both lists with one counter, so a different count has to stop the
        // test. The members are expected in the same order too.
        ASSERT_EQ(index->members.size(), archive->members.size());
        for (size_t i = 0; i < archive->members.size(); ++i) {
            ZipMember fromIndex = zipMemberOf(index->members[i]);
            ZipMember fromZip = archive->members[i];
            EXPECT_EQ(fromIndex.dataOffset, 0u);
            fromZip.dataOffset = 0;
            EXPECT_EQ(describe(fromIndex), describe(fromZip));
        }
        // The records follow each other from the start; the central directory follows them.
        std::vector<CoreIndexMember> byOffset = index->members;
        // The members follow the order of the central directory, which need not be the order of
        // their records in the file.
        std::sort(byOffset.begin(), byOffset.end(),
                  [](const auto& a, const auto& b) { return a.recordOffset < b.recordOffset; });
        // Starting at 0 makes the first record begin at the first byte of the archive; each later
        // one must then start at the end of its predecessor, with neither gap nor overlap.
        std::uint64_t end = 0;
        for (const CoreIndexMember& m : byOffset) {
            EXPECT_EQ(m.recordOffset, end) << m.storedName;
            // The length has to include the data descriptor where a member has one, or the next
            // record would seem to start too late.
            end = m.recordOffset + m.recordLength;
        }
        const std::string bytes = test::readFile(zip);
        // Guards the read of four bytes below; a record length that is too large would lead past
        // the end of the file.
        ASSERT_LT(end + 4, bytes.size());
        // These four bytes are the signature of a central directory entry, so the last record ends
        // exactly where the directory begins.
        EXPECT_EQ(bytes.substr(static_cast<size_t>(end), 4), "PK\x01\x02");
    }
}

}  // namespace
}  // namespace kestrova
