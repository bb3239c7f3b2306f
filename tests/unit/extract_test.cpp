#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "archive_fixtures.h"
#include "archive/byte_source.h"
#include "base/platform.h"
#include "files/sha.h"
#include "install/extract.h"
#include "archive/member_names.h"
#include "archive/member_path.h"
#include "splash/splash.h"
#include "archive_writer.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::fixturePath;

// Relative paths of every regular file under `root`, with '/' separators, sorted.
std::vector<std::string> filesUnder(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(fsPath(root))) {
        if (e.is_regular_file()) {
            std::string rel = fromFsPath(fs::relative(e.path(), fsPath(root)));
            std::replace(rel.begin(), rel.end(), '\\', '/');
            out.push_back(rel);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool ownerCanWrite(const std::string& path) {
    return (fs::status(fsPath(path)).permissions() & fs::perms::owner_write) != fs::perms::none;
}

std::string under(const test::TempDir& dir, std::string_view rel) {
    return joinPath({dir.path(), rel});
}

struct ProgressLog {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> calls;
    ExtractProgressFn fn() {
        return [this](int pct, std::string_view status) {
            std::lock_guard lock(mu);
            calls.emplace_back(pct, std::string(status));
        };
    }
};

TEST(MemberPathTest, UnsafeNames) {
    const std::pair<const char*, bool> cases[] = {
        {"a.txt", false},
        {"dir/sub/file.bin", false},
        {"a/../b.txt", false},
        {"con.txt.bak/ok", true},
        {"console.txt", false},
        {"COM10", false},
        {"LPT0.txt", false},
        {"my.nul", false},
        {"..", true},
        {"../evil.txt", true},
        {"a/../../evil.txt", true},
        {"..\\evil.txt", true},
        {"a\\..\\..\\evil.txt", true},
        {"C:evil.txt", true},
        {"C:/evil.txt", true},
        {"c:\\evil.txt", true},
        {"file.txt:stream", true},
        {"file.txt::$DATA", true},
        {"/abs.txt", true},
        {"\\rooted.txt", true},
        {"\\\\host\\share\\x", true},
        {"//host/share/x", true},
        {"\\\\?\\C:\\x", true},
        {"CON", true},
        {"con.txt", true},
        {"sub/Nul", true},
        {"sub\\aux.log", true},
        {"PRN ", true},
        {"prn .txt", true},
        {"COM1", true},
        {"com9.dat", true},
        {"lpt5", true},
        {"dir/LPT1/x.txt", true},
        // Windows drops trailing dots and blanks: "resources." writes to "resources".
        {"resources.", true},
        {"resources /app.asar", true},
        {"dir./x", true},
        {"a.txt ", true},
        {"...", true},
        {"./a.txt", false},
        {"a/./b", false},
        {".hidden", false},
        {"a.b.c", false},
        {"COM\u00b9", true},
        {"lpt\u00b3.txt", true},
        {"com\u00b2 .log", true},
        {"COM\u2074", false},
        {"CONIN$", true},
        {"conout$.txt", true},
        {"sub/CONIN$ .log", true},
        {"CONIN", false},
        {"CONIN$X", false},
    };
    for (const auto& [name, unsafe] : cases) EXPECT_EQ(isUnsafeMemberName(name), unsafe) << name;
}

TEST(MemberPathTest, ContainmentIsAByteExactPrefixWithSeparator) {
    struct Case {
        const char* dest;
        const char* target;
        PathStyle style;
        bool contained;
    };
    const Case cases[] = {
        {"C:\\core", "C:\\core\\a.txt", PathStyle::Windows, true},
        {"C:\\core", "C:\\core", PathStyle::Windows, false},
        {"C:\\core", "C:\\core2\\a.txt", PathStyle::Windows, false},
        {"C:\\core", "C:\\CORE\\a.txt", PathStyle::Windows, false},
        {"C:\\core", "C:\\evil.txt", PathStyle::Windows, false},
        {"/data/core", "/data/core/a", PathStyle::Posix, true},
        {"/data/core", "/data/corex/a", PathStyle::Posix, false},
        {"/data/core", "/data/core", PathStyle::Posix, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(targetIsContained(c.dest, c.target, c.style), c.contained) << c.target;
    }
}

TEST(ExtractZipTest, RealToolArchivesLoseTheirTopDirectory) {
    for (const char* fixture : {"infozip.zip", "sevenzip.zip"}) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        ASSERT_TRUE(extractZipWith(fixturePath(fixture), dir.path(), nullptr, 4));
        std::vector<std::string> expected;
        for (const test::BundleFile& f : test::bundleFiles()) {
            expected.push_back(f.path);
            EXPECT_EQ(test::readFile(under(dir, f.path)), f.content) << f.path;
            EXPECT_EQ(ownerCanWrite(under(dir, f.path)), (f.mode & 0200) != 0) << f.path;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filesUnder(dir.path()), expected);
    }
}

TEST(ExtractZipTest, TopDirectoryDetection) {
    struct Case {
        const char* fixture;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"twotop.zip", {"a/x.txt", "b/y.txt"}},
        {"noslash.zip", {"top.txt", "top/in.txt"}},
        {"single.zip", {"kestrova.exe"}},
        {"python_zip64.zip", {"kestrova.exe", "resources/app.asar"}},
        {"handmade_zip64.zip", {"deflated.txt", "stored.txt"}},
        // "./" and "sub/./" name the destination and a directory: skipped and made.
        {"dotdir.zip", {"f.txt"}},
        {"fat.zip", {"ro.txt", "rw.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::TempDir dir;
        auto st = extractZipWith(fixturePath(c.fixture), dir.path(), nullptr, 1);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(filesUnder(dir.path()), c.files);
    }
    test::TempDir dir;
    ASSERT_TRUE(extractZipWith(fixturePath("dotdir.zip"), dir.path(), nullptr, 1));
    EXPECT_TRUE(fs::is_directory(fsPath(under(dir, "sub"))));
}

TEST(ExtractZipTest, EscapingMembersFailBeforeAnyFileIsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"slip_parent.zip", "../evil.txt"},
        {"slip_deep.zip", "a/b/../../../evil.txt"},
        {"slip_prefixed.zip", "../../evil.txt"},  // "top/" was the common top directory
        {"slip_backslash.zip", "..\\evil.txt"},
        {"slip_drive.zip", "C:/evil.txt"},
        {"slip_ads.zip", "ok.txt:hidden"},
        {"slip_unc.zip", "\\\\host\\share\\evil.txt"},
        {"slip_abs.zip", "/abs.txt"},
        {"slip_trailing_dot.zip", "resources."},
        {"slip_trailing_blank.zip", "resources /app.asar"},
    };
    for (const auto& [fixture, name] : cases) {
        SCOPED_TRACE(fixture);
        test::TempDir parent;
        const std::string dest = parent.join("core");
        fs::create_directories(fsPath(dest));
        auto st = extractZipWith(fixturePath(fixture), dest, nullptr, 2);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, std::string("zip slip security check failed: ") + name);
        EXPECT_TRUE(filesUnder(parent.path()).empty());
    }
}

TEST(ExtractZipTest, ProgressEveryTenFilesAndAtTheLast) {
    struct Case {
        const char* fixture;
        std::vector<std::pair<int, std::string>> calls;
    };
    const Case cases[] = {
        {"many25.zip",
         {{40, "✦ Распаковка Святилища (10 / 25)..."},
          {80, "✦ Распаковка Святилища (20 / 25)..."},
          {100, "✦ Распаковка Святилища (25 / 25)..."}}},
        {"twotop.zip", {{100, "✦ Распаковка Святилища (2 / 2)..."}}},
        {"empty.zip", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::TempDir dir;
        ProgressLog log;
        ASSERT_TRUE(extractZipWith(fixturePath(c.fixture), dir.path(), log.fn(), 6));
        std::sort(log.calls.begin(), log.calls.end());
        EXPECT_EQ(log.calls, c.calls);
    }
    test::TempDir dir;
    ASSERT_TRUE(extractZipWith(fixturePath("many25.zip"), dir.path(), nullptr, 6));
    EXPECT_EQ(filesUnder(dir.path()).size(), 25u);
    EXPECT_EQ(test::readFile(under(dir, "f24.txt")), "file 24\n");
}

TEST(ExtractZipTest, ReportsToTheGlobalSplashWhenThereIsOne) {
    // Other tests in the same process may have registered a splash of their own.
    SplashUI* const before = globalSplash();
    setGlobalSplash(nullptr);
    {
        test::TempDir dir;
        EXPECT_TRUE(extractZip(fixturePath("many25.zip"), dir.path()));
    }
    static SplashUI splash;  // a global splash is never freed
    setGlobalSplash(&splash);
    test::TempDir dir;
    const Status st = extractZip(fixturePath("many25.zip"), dir.path());
    setGlobalSplash(before);
    ASSERT_TRUE(st);
    const SplashSnapshot snap = snapshotProgress(splash);
    EXPECT_TRUE(snap.percent == 40 || snap.percent == 80 || snap.percent == 100) << snap.percent;
    EXPECT_TRUE(snap.status.starts_with("✦ Распаковка Святилища (")) << snap.status;
}

TEST(ExtractZipTest, WorkerCountAndPercent) {
    const std::tuple<size_t, unsigned, unsigned> workers[] = {
        {10, 1, 2}, {10, 0, 2}, {10, 16, 6}, {3, 8, 3}, {1, 8, 1}, {10, 4, 4}, {100, 6, 6},
    };
    for (auto [tasks, cpus, expected] : workers) {
        EXPECT_EQ(extractWorkerCount(tasks, cpus), expected) << tasks << " " << cpus;
    }
    const std::tuple<std::int64_t, std::int64_t, int> percents[] = {
        {290, 500, 57}, {10, 25, 40}, {25, 25, 100}, {1, 3, 33}, {2, 3, 66}, {0, 7, 0},
    };
    for (auto [done, total, expected] : percents) {
        EXPECT_EQ(extractPercent(done, total), expected) << done << "/" << total;
    }
}

TEST(ExtractZipTest, ReaderErrorsPassThrough) {
    const std::pair<const char*, const char*> cases[] = {
        {"crc.zip", "zip: a/bad.txt: checksum error"},
        {"encrypted.zip", "zip: bundle/kestrova.exe: encrypted members are not supported"},
    };
    for (const auto& [fixture, message] : cases) {
        test::TempDir dir;
        auto st = extractZipWith(fixturePath(fixture), dir.path(), nullptr, 2);
        ASSERT_FALSE(st) << fixture;
        EXPECT_EQ(st.error().message, message);
    }
    test::TempDir dir;
    auto st = extractZip(dir.join("missing.zip"), dir.path());
    ASSERT_FALSE(st);
    EXPECT_TRUE(hasKind(st.error(), ErrorKind::NotFound));
}

TEST(ExtractTarGzTest, RealToolArchivesKeepTheirNames) {
    for (const char* fixture : {"gnutar_long.tar.gz", "gnutar_pax.tar.gz", "bsdtar.tar.gz"}) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(fixture), dir.path());
        ASSERT_TRUE(st) << st.error().message;
        std::vector<std::string> expected;
        for (const test::BundleFile& f : test::bundleFiles()) {
            expected.push_back("bundle/" + f.path);
            const std::string p = under(dir, "bundle/" + f.path);
            EXPECT_EQ(test::readFile(p), f.content) << f.path;
            EXPECT_EQ(ownerCanWrite(p), (f.mode & 0200) != 0) << f.path;
        }
        std::sort(expected.begin(), expected.end());
        // The link and the FIFO are skipped.
        EXPECT_EQ(filesUnder(dir.path()), expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(fsPath(under(dir, "bundle/link")))));
    }
}

TEST(ExtractTarGzTest, EntryKinds) {
    struct Case {
        const char* fixture;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        // The hard link is a copy; the symbolic link and the device are skipped.
        {"links.tar.gz", {"hard", "target.txt"}}, {"dirs_only.tar.gz", {}},
        {"concat.tar.gz", {"a.txt", "b/c.txt"}},  {"legacy.tar.gz", {"old.txt"}},
        {"pax_path.tar.gz", {"pax/named.txt"}},   {"readonly.tar.gz", {"ro.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(c.fixture), dir.path());
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(filesUnder(dir.path()), c.files);
    }
    test::TempDir dir;
    ASSERT_TRUE(extractTarGz(fixturePath("dirs_only.tar.gz"), dir.path()));
    EXPECT_TRUE(fs::is_directory(fsPath(under(dir, "d1/d2"))));
    ASSERT_TRUE(extractTarGz(fixturePath("legacy.tar.gz"), dir.path()));
    EXPECT_TRUE(fs::is_directory(fsPath(under(dir, "olddir"))));
    ASSERT_TRUE(extractTarGz(fixturePath("readonly.tar.gz"), dir.path()));
    EXPECT_FALSE(ownerCanWrite(under(dir, "ro.txt")));
}

TEST(ExtractTarGzTest, EscapingEntriesStopTheExtraction) {
    struct Case {
        const char* fixture;
        const char* name;
        std::vector<std::string> written;  // before the entry
    };
    const Case cases[] = {
        {"slip_parent.tar.gz", "../x.txt", {"ok.txt"}},
        {"slip_link.tar.gz", "../link", {}},  // a skipped kind is checked too
        {"slip_trailing_dot.tar.gz", "resources.", {"ok.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::TempDir parent;
        const std::string dest = parent.join("core");
        fs::create_directories(fsPath(dest));
        auto st = extractTarGz(fixturePath(c.fixture), dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, std::string("tar slip security check failed: ") + c.name);
        EXPECT_EQ(filesUnder(dest), c.written);
        EXPECT_EQ(filesUnder(parent.path()).size(), c.written.size());
    }
}

// Trees as publishers pack them, from inside the directory ("./" first), with hard links and a
// file with holes, by GNU tar in each of its formats and by bsdtar.
TEST(ExtractTarGzTest, RealToolTreesWithHardLinksAndHoles) {
    for (const char* fixture :
         {"tree_gnu.tar.gz", "tree_gnu_sparse.tar.gz", "tree_posix.tar.gz", "tree_pax00.tar.gz",
          "tree_pax01.tar.gz", "tree_pax10.tar.gz", "tree_v7.tar.gz", "tree_bsdtar_pax.tar.gz",
          "tree_bsdtar_ustar.tar.gz"}) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(fixture), dir.path());
        ASSERT_TRUE(st) << st.error().message;
        std::vector<std::string> expected;
        for (const test::BundleFile& f : test::treeFiles()) {
            expected.push_back(f.path);
            const std::string got = test::readFile(under(dir, f.path));
            EXPECT_EQ(got.size(), f.content.size()) << f.path;
            EXPECT_TRUE(got == f.content) << f.path;
        }
        EXPECT_EQ(filesUnder(dir.path()), expected);
    }
    // "./" alone names the destination: skipped, the rest written below it.
    test::TempDir dir;
    auto st = extractTarGz(fixturePath("dot_root.tar.gz"), dir.path());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(under(dir, "kestrova.exe")), "MZ launcher\n");
    EXPECT_EQ(test::readFile(under(dir, test::kLongPath)), "long name\n");
}

TEST(ExtractTarGzTest, HardLinksCopyAnEarlierFileOfTheArchive) {
    test::TempDir dir;
    auto st = extractTarGz(fixturePath("hard_ok.tar.gz"), dir.path());
    ASSERT_TRUE(st) << st.error().message;
    // A link to itself after the file, a dotted target, a link to a link.
    EXPECT_EQ(filesUnder(dir.path()), (std::vector<std::string>{"a.txt", "c.txt", "sub/b.txt"}));
    for (const char* f : {"a.txt", "c.txt", "sub/b.txt"}) {
        EXPECT_EQ(test::readFile(under(dir, f)), "first\n") << f;
    }

    struct Case {
        const char* fixture;
        const char* message;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"hard_parent.tar.gz",
         "tar: b.txt: hard link to ../x, which is not an earlier file of "
         "this archive",
         {"a.txt"}},
        {"hard_abs.tar.gz",
         "tar: b.txt: hard link to /etc/passwd, which is not an earlier file "
         "of this archive",
         {"a.txt"}},
        {"hard_dir.tar.gz",
         "tar: b.txt: hard link to d, which is not an earlier file of this "
         "archive",
         {}},
        {"hard_later.tar.gz",
         "tar: b.txt: hard link to a.txt, which is not an earlier file of "
         "this archive",
         {}},
        {"hard_self_new.tar.gz",
         "tar: b.txt: hard link to b.txt, which is not an earlier file "
         "of this archive",
         {}},
        {"hard_symlink.tar.gz",
         "tar: b.txt: hard link to s, which is not an earlier file of "
         "this archive",
         {"a.txt"}},
        {"hard_empty.tar.gz",
         "tar: b.txt: hard link to , which is not an earlier file of this "
         "archive",
         {"a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::TempDir parent;
        const std::string dest = parent.join("core");
        fs::create_directories(fsPath(dest));
        auto failed = extractTarGz(fixturePath(c.fixture), dest);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, c.message);
        EXPECT_EQ(filesUnder(dest), c.written);
        EXPECT_EQ(filesUnder(parent.path()).size(), c.written.size());
    }
}

// Sparse maps no tool writes: an error naming the member, never a wrong file.
TEST(ExtractTarGzTest, BadSparseMapsFailByName) {
    const std::pair<const char*, const char*> cases[] = {
        {"sparse_overlap.tar.gz", "tar: s.bin: invalid sparse map"},
        {"sparse_past_end.tar.gz", "tar: s.bin: invalid sparse map"},
        {"sparse_unsorted.tar.gz", "tar: s.bin: invalid sparse map"},
        {"sparse_short.tar.gz", "tar: s.bin: invalid sparse map"},
        {"sparse_bad_number.tar.gz", "tar: s.bin: invalid sparse map"},
        {"sparse_version.tar.gz", "tar: s.bin: unsupported sparse format 2.0"},
        {"sparse_many.tar.gz", "tar: s.bin: too many sparse regions"},
        {"sparse_endless.tar.gz", "tar: ext.bin: too many sparse regions"},
    };
    for (const auto& [fixture, message] : cases) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(fixture), dir.path());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, message);
        const std::vector<std::string> before = std::string_view(fixture) == "sparse_endless.tar.gz"
                                                    ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"ok.txt"};
        EXPECT_EQ(filesUnder(dir.path()), before);
    }
    // A petabyte of holes: refused for the space before the file is begun.
    test::TempDir parent;
    const std::string dest = parent.join("core");
    fs::create_directories(fsPath(dest));
    auto st = extractTarGz(fixturePath("sparse_huge.tar.gz"), dest);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("not enough disk space in " + dest + ": "))
        << st.error().message;
    EXPECT_EQ(filesUnder(dest), std::vector<std::string>{"ok.txt"});
}

// Ends and numbers as GNU tar and bsdtar read them.
TEST(ExtractTarGzTest, EndsAndNumbersAsTheCommonToolsReadThem) {
    struct Case {
        const char* fixture;
        std::vector<std::pair<std::string, std::string>> files;
    };
    const Case cases[] = {
        // One zero block and a stray byte: the archive ends at the zero block.
        {"lone_zero_block.tar.gz", {{"a.txt", "first\n"}, {"b.txt", "second\n"}}},
        // Seven NULs before the digits read as 0; digits, a NUL and a stray letter as the digits.
        {"nul_size.tar.gz", {{"b.txt", "second\n"}, {"empty.txt", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(c.fixture), dir.path());
        ASSERT_TRUE(st) << st.error().message;
        std::vector<std::string> names;
        for (const auto& [name, content] : c.files) {
            names.push_back(name);
            EXPECT_EQ(test::readFile(under(dir, name)), content) << name;
        }
        EXPECT_EQ(filesUnder(dir.path()), names);
    }
}

TEST(ExtractTarGzTest, DamagedArchivesFail) {
    const std::pair<const char*, const char*> cases[] = {
        {"truncated.tar.gz", "gzip: unexpected end of file"},
        {"truncated_data.tar.gz", "tar: unexpected end of archive"},
        {"badsum.tar.gz", "tar: invalid header checksum"},
        {"infozip.zip", "gzip: invalid header"},
    };
    for (const auto& [fixture, message] : cases) {
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(fixture), dir.path());
        ASSERT_FALSE(st) << fixture;
        EXPECT_EQ(st.error().message, message) << fixture;
    }
}

// Bytes deflate cannot shrink much, so that a cut of the compressed file falls inside them.
std::string noise(size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 20261215;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// A large member is hashed and written on a thread of its own while its worker reads: every
// file whole, with its SHA-256 and its read-only mark; a damaged one fails by name and is told
// to no one.
TEST(ExtractZipTest, LargeMembersAreHashedAndWrittenBesideTheirReading) {
    const std::string big = noise(5 << 20);
    const std::string other(big.rbegin(), big.rbegin() + (4 << 20) + 100);
    const test::Members members = {{"big.bin", big}, {"dir/other.bin", other}, {"small.txt", "s"}};
    const std::string zip = test::makeZip(members, test::MemberPerms::UnixReadOnly);
    test::TempDir archiveDir;
    struct Told {
        std::mutex mu;
        std::map<std::string, std::string> sums;
    };
    const auto digestInto = [](Told& told) {
        return [&told](const std::string& target, const std::string& sha) {
            std::lock_guard lock(told.mu);
            told.sums[target] = sha;
        };
    };

    test::writeFile(archiveDir.join("whole.zip"), zip);
    auto source = openFileByteSource(archiveDir.join("whole.zip"));
    ASSERT_TRUE(source);
    test::TempDir dir;
    Told told;
    auto st =
        extractZipSource(*source, dir.path(), {.logicalProcessors = 2, .digest = digestInto(told)});
    ASSERT_TRUE(st) << st.error().message;
    for (const auto& [name, content] : members) {
        const std::string path = under(dir, name);
        EXPECT_TRUE(test::readFile(path) == content) << name;
        EXPECT_FALSE(ownerCanWrite(path)) << name;
        test::writeFile(archiveDir.join("plain"), content);
        EXPECT_EQ(told.sums[path], *calculateSHA256(archiveDir.join("plain"))) << name;
    }

    std::string damaged = zip;
    const size_t at = damaged.find(big.substr(3 << 20, 64));
    ASSERT_NE(at, std::string::npos);
    damaged[at] = static_cast<char>(damaged[at] ^ 1);
    test::writeFile(archiveDir.join("damaged.zip"), damaged);
    source = openFileByteSource(archiveDir.join("damaged.zip"));
    ASSERT_TRUE(source);
    test::TempDir out;
    Told none;
    st =
        extractZipSource(*source, out.path(), {.logicalProcessors = 2, .digest = digestInto(none)});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "zip: big.bin: checksum error");
    EXPECT_FALSE(none.sums.contains(under(out, "big.bin")));
}

// Inflation runs ahead of the writing: a failure on either side must end both, whether the
// inflater is waiting for room (the writer failed at an entry far larger than the queue) or
// the writer is waiting for data (the inflater failed inside an entry).
TEST(ExtractTarGzTest, AFailureOnEitherSideEndsTheExtraction) {
    const std::string big = noise(4 << 20);
    test::TempDir archiveDir;

    const std::string onDir = archiveDir.join("on_dir.tar.gz");
    test::writeFile(onDir,
                    test::makeTarGz({{"first.txt", "first\n"}, {"res", big}, {"after.txt", "a"}}));
    test::TempDir dir;
    fs::create_directories(fsPath(under(dir, "res")));
    auto st = extractTarGz(onDir, dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "tar: res: target " + under(dir, "res") + " is a directory");
    EXPECT_EQ(filesUnder(dir.path()), std::vector<std::string>{"first.txt"});

    const std::string whole = test::makeTarGz({{"first.txt", "first\n"}, {"big.bin", big}});
    ASSERT_GT(whole.size(), big.size() / 2);
    const std::string cut = archiveDir.join("cut.tar.gz");
    test::writeFile(cut, whole.substr(0, whole.size() / 2));
    test::TempDir out;
    st = extractTarGz(cut, out.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "gzip: unexpected end of file");
    EXPECT_EQ(filesUnder(out.path()), (std::vector<std::string>{"big.bin", "first.txt"}));
    EXPECT_EQ(test::readFile(under(out, "first.txt")), "first\n");
    const std::string part = test::readFile(under(out, "big.bin"));
    EXPECT_LT(part.size(), big.size());
    EXPECT_TRUE(big.starts_with(part));
}

// Files are flushed and closed behind the writing, a few hundred at most waiting: more files
// than that all land whole with their marks, a name written again keeps its later data, and a
// hard link copies a file that may still be waiting.
TEST(ExtractTarGzTest, MoreFilesThanWaitForTheirFlushLandWithTheirMarks) {
    std::vector<test::TarEntry> entries;
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        entries.push_back({"f/" + n + ".txt", "file " + n, '0', "", i % 2 ? 0644u : 0444u});
    }
    entries.push_back({"f/1.txt", "again", '0', "", 0644});
    entries.push_back({"link.txt", "", '1', "f/298.txt", 0444});
    test::TempDir archiveDir, dir;
    test::writeFile(archiveDir.join("many.tar.gz"),
                    test::gzip(test::makeTar(entries) + test::tarEnd()));
    auto st = extractTarGz(archiveDir.join("many.tar.gz"), dir.path());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(filesUnder(dir.path()).size(), 301u);
    for (int i = 0; i < 300; ++i) {
        const std::string f = "f/" + std::to_string(i) + ".txt";
        EXPECT_EQ(test::readFile(under(dir, f)), i == 1 ? "again" : "file " + std::to_string(i))
            << f;
        EXPECT_EQ(ownerCanWrite(under(dir, f)), i % 2 == 1) << f;
    }
    EXPECT_EQ(test::readFile(under(dir, "link.txt")), "file 298");
    EXPECT_FALSE(ownerCanWrite(under(dir, "link.txt")));
}

TEST(ExtractZipTest, NamesInTheEncodingsToolsWrite) {
    const std::string oem = oemNameToUtf8("\x8F\xE0\xA8\xA2\xA5\xE2.txt");
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"utf8_noflag.zip", {"Привет.txt"}},
        {"oem_cp866.zip", {oem}},
        {"unicode_extra.zip", {"renamed.txt", "Привет.txt"}},
    };
    for (const auto& [fixture, files] : cases) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        auto st = extractZipWith(fixturePath(fixture), dir.path(), nullptr, 2);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(filesUnder(dir.path()), files);
    }
}

// Names Windows takes for one file are one task: the later member, whole.
TEST(ExtractZipTest, MembersWithOneTargetLeaveTheLaterWhole) {
    test::TempDir dir;
    auto st = extractZipWith(fixturePath("dup_names.zip"), dir.path(), nullptr, 6);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(filesUnder(dir.path()),
              (std::vector<std::string>{"DATA.bin", "éDITH.txt", "ФАЙЛ.txt"}));
    EXPECT_EQ(test::readFile(under(dir, "DATA.bin")), "later\n");
    EXPECT_EQ(test::readFile(under(dir, "ФАЙЛ.txt")), "later cyrillic\n");
    EXPECT_EQ(test::readFile(under(dir, "éDITH.txt")), "later latin\n");

    // The same name twice: the later member, and one progress count per file.
    test::TempDir archiveDir, out;
    const std::string archive = archiveDir.join("twice.zip");
    test::writeFile(
        archive, test::makeZip({{"same.txt", std::string(200000, 'E')}, {"same.txt", "later\n"}}));
    ProgressLog log;
    ASSERT_TRUE(extractZipWith(archive, out.path(), log.fn(), 6));
    EXPECT_EQ(test::readFile(under(out, "same.txt")), "later\n");
    EXPECT_EQ(
        log.calls,
        (std::vector<std::pair<int, std::string>>{{100, "✦ Распаковка Святилища (1 / 1)..."}}));
}

// A directory where a file goes is no locked file: it is named, never moved aside.
TEST(ExtractZipTest, FileMemberOnADirectoryFails) {
    test::TempDir archiveDir;
    const std::string archive = archiveDir.join("a.zip");
    test::writeFile(archive, test::makeZip({{"ok.txt", "ok\n"}, {"resources", "file\n"}}));
    test::TempDir dir;
    fs::create_directories(fsPath(under(dir, "resources")));
    test::writeFile(under(dir, "resources/app.asar"), "asar\n");
    auto st = extractZipWith(archive, dir.path(), nullptr, 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "zip: resources: target " + under(dir, "resources") + " is a directory");
    EXPECT_EQ(filesUnder(dir.path()), std::vector<std::string>{"resources/app.asar"});
}

// (A size that its compressed data cannot reach is refused as such: see the zip reader's tests.)
TEST(ExtractZipTest, NotEnoughDiskSpaceFailsBeforeAnyFileIsWritten) {
    test::TempDir parent, archiveDir;
    const std::string dest = parent.join("core");
    fs::create_directories(fsPath(dest));
    const std::string archive = archiveDir.join("x.zip");
    test::writeFile(archive,
                    test::makeZip({{"ok.txt", "ok\n"}, {"big.bin", std::string(3 << 19, 'b')}}));
    auto st = extractZipWith(archive, dest, nullptr, 2,
                             [](const std::string&) { return std::int64_t{1} << 20; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "not enough disk space in " + dest + ": 1.5 MB needed, 1.0 MB free");
    EXPECT_TRUE(filesUnder(parent.path()).empty());
}

TEST(ExtractZipTest, OverlappingMembersWriteNothing) {
    test::TempDir dir;
    auto st = extractZipWith(fixturePath("overlap_bomb.zip"), dir.path(), nullptr, 2);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.ends_with("members overlap: bomb.txt and copy00.txt"));
    EXPECT_TRUE(filesUnder(dir.path()).empty());
}

TEST(ExtractTarGzTest, NamesWindowsCannotTakeAndOneTargetTwice) {
    struct Case {
        const char* fixture;
        std::string message;  // "" for success; DEST stands for the destination
        std::vector<std::string> files;
    };
    const Case cases[] = {
        // A raw name that is not UTF-8 is named, escaped, at its entry.
        {"raw_name.tar.gz",
         "tar: \\x8F\\xE0\\xA8\\xA2\\xA5\\xE2.txt: member name is not valid UTF-8",
         {"ok.txt"}},
        {"dup_names.tar.gz", "", {"a.txt"}},
        {"dir_target.tar.gz", "tar: res: target DEST/res is a directory", {"res/in.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(c.fixture), dir.path());
        if (c.message.empty()) {
            ASSERT_TRUE(st) << st.error().message;
        } else {
            ASSERT_FALSE(st);
            std::string message = c.message;
            if (auto at = message.find("DEST/"); at != std::string::npos) {
                message.replace(at, 8, under(dir, "res"));
            }
            EXPECT_EQ(st.error().message, message);
        }
        EXPECT_EQ(filesUnder(dir.path()), c.files);
    }
    test::TempDir dir;
    ASSERT_TRUE(extractTarGz(fixturePath("dup_names.tar.gz"), dir.path()));
    EXPECT_EQ(test::readFile(under(dir, "a.txt")), "later\n");
}

// A trailer that asks for more than is free, or a second gzip member (what came before it
// stays): every header is walked, and the space is refused before the file that needs it is
// begun. A header whose data is cut short names the damage instead (the fixtures declare a
// petabyte).
TEST(ExtractTarGzTest, NotEnoughDiskSpaceFailsBeforeTheFileIsWritten) {
    const std::string big(3 << 19, 'b');
    const std::string ok = test::makeTar({{"ok.txt", "ok\n"}});
    const std::string rest = test::makeTar({{"big.bin", big}});
    struct Case {
        const char* what;
        std::string archive;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"one member", test::gzip(ok + rest + test::tarEnd()), {}},
        // The last member, all the trailer speaks for, is the end blocks.
        {"two members", test::gzip(ok + rest, 9) + test::gzip(test::tarEnd()), {"ok.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir parent, archiveDir;
        const std::string dest = parent.join("core");
        fs::create_directories(fsPath(dest));
        test::writeFile(archiveDir.join("x.tar.gz"), c.archive);
        auto st = extractTarGzWith(archiveDir.join("x.tar.gz"), dest,
                                   [](const std::string&) { return std::int64_t{1} << 20; });
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message.starts_with("not enough disk space in " + dest +
                                                   ": 1.5 MB needed, 1.0 MB free"))
            << st.error().message;
        EXPECT_EQ(filesUnder(dest), c.written);
        EXPECT_EQ(filesUnder(parent.path()).size(), c.written.size());
    }
    for (const char* fixture : {"huge_declared.tar.gz", "huge_declared_multi.tar.gz"}) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(fixture), dir.path());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "tar: unexpected end of archive");
    }
}

// Several gzip members whose last one is short: read whole after the walk. A trailer that
// announces less than its member holds is walked and extracted too, and then fails its
// length check.
TEST(ExtractTarGzTest, AStreamLongerThanItsTrailerIsWalkedAndExtracted) {
    test::TempDir dir;
    auto st = extractTarGz(fixturePath("concat.tar.gz"), dir.path());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(filesUnder(dir.path()), (std::vector<std::string>{"a.txt", "b/c.txt"}));

    test::TempDir shortDir;
    st = extractTarGz(fixturePath("short_trailer.tar.gz"), shortDir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "gzip: incorrect length check");
    EXPECT_EQ(filesUnder(shortDir.path()), (std::vector<std::string>{"a.txt", "big.bin"}));
    EXPECT_EQ(test::readFile(under(shortDir, "big.bin")), std::string(1 << 20, '\0'));

    // A trailer that leaves out only the end blocks: every file fits, the end passes it.
    std::string gz = test::makeTarGz({{"a.txt", "first\n"}, {"b.txt", "second\n"}});
    const std::uint32_t filesOnly = 4 * 512;
    for (int i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = static_cast<char>(filesOnly >> (8 * i));
    test::TempDir archiveDir, out;
    test::writeFile(archiveDir.join("end.tar.gz"), gz);
    st = extractTarGz(archiveDir.join("end.tar.gz"), out.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "gzip: incorrect length check");
    EXPECT_EQ(filesUnder(out.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(test::readFile(under(out, "b.txt")), "second\n");
}

// Zips as tools write them: symbolic links (skipped, like a tar's), a flag that announces a data
// descriptor none follows, a self-extractor's program in front.
TEST(ExtractZipTest, LinksDescriptorsAndSelfExtractors) {
    struct Case {
        const char* fixture;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"zip_symlinks.zip", {"target.txt"}},
        {"no_descriptor.zip", {"a.txt", "b.txt"}},
        {"sfx.zip", {"a/x.txt", "b/y.txt"}},
        {"sfx_zip64.zip", {"kestrova.exe", "resources/app.asar"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::TempDir dir;
        auto st = extractZipWith(fixturePath(c.fixture), dir.path(), nullptr, 2);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(filesUnder(dir.path()), c.files);
        for (const auto& e : fs::recursive_directory_iterator(fsPath(dir.path()))) {
            EXPECT_FALSE(e.is_symlink()) << fromFsPath(e.path());
        }
    }
    test::TempDir dir;
    ASSERT_TRUE(extractZipWith(fixturePath("sfx_zip64.zip"), dir.path(), nullptr, 2));
    EXPECT_EQ(test::readFile(under(dir, "resources/app.asar")), test::asarText());
}

// A volume of `total` bytes that fills as files are written under `dest`: the free space
// there is what it was less what the extraction has written since.
FreeSpaceFn fillingVolume(std::int64_t total, const std::string& dest) {
    return [total, dest](const std::string&) -> std::optional<std::int64_t> {
        std::int64_t used = 0;
        for (const auto& e : fs::recursive_directory_iterator(fsPath(dest))) {
            if (e.is_regular_file()) used += static_cast<std::int64_t>(e.file_size());
        }
        return total - used;
    };
}

std::string sparseRecords(std::int64_t realSize, std::int64_t offset, std::int64_t bytes) {
    return test::paxRecord("GNU.sparse.size", std::to_string(realSize)) +
           test::paxRecord("GNU.sparse.numblocks", "1") +
           test::paxRecord("GNU.sparse.offset", std::to_string(offset)) +
           test::paxRecord("GNU.sparse.numbytes", std::to_string(bytes));
}

// The need is counted once, against the space before the extraction began: a hard link or a
// file's holes after data that was already written ask for no more than their own size.
TEST(ExtractTarGzTest, LinksAndHolesAfterDataAreCountedAgainstTheSpaceBefore) {
    const std::string a = noise(1600 << 10);
    const std::string other = noise(1000 << 10);
    struct Case {
        const char* what;
        std::string tar;
        std::int64_t needed;  // what the files take on disk
    };
    const Case cases[] = {
        {"hard link",
         test::makeTar({{"a.bin", a}, {"other.bin", other}, {"link.bin", "", '1', "a.bin"}}),
         static_cast<std::int64_t>(2 * a.size() + other.size())},
        {"holes",
         test::makeTar({{"a.bin", a},
                        {"PaxHeaders/holes.bin", sparseRecords(1500 << 10, 0, 512), 'x'},
                        {"holes.bin", std::string(512, 'h')}}),
         static_cast<std::int64_t>(a.size() + (1500 << 10))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir archiveDir, dir;
        const std::string archive = archiveDir.join("x.tar.gz");
        test::writeFile(archive, test::gzip(c.tar + test::tarEnd()));
        // Room for every file and the stream's headers, not twice the data written first.
        auto st =
            extractTarGzWith(archive, dir.path(), fillingVolume(c.needed + (64 << 10), dir.path()));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(test::readFile(under(dir, "a.bin")), a);
    }
}

// The whole need is named, also where the headers are walked (here, two gzip members), not the
// total at the first header that passed the free space.
TEST(ExtractTarGzTest, TheWalkNamesTheWholeNeed) {
    const std::string mb(1 << 20, 'm');
    const std::string tar =
        test::makeTar({{"1.bin", mb}, {"2.bin", mb}, {"3.bin", mb}, {"4.bin", mb}});
    const std::string end = test::tarEnd();
    test::TempDir archiveDir, parent;
    const std::string archive = archiveDir.join("two.tar.gz");
    test::writeFile(archive, test::gzip(tar.substr(0, 512)) + test::gzip(tar.substr(512) + end));
    const std::string dest = parent.join("core");
    fs::create_directories(fsPath(dest));
    auto st = extractTarGzWith(archive, dest, fillingVolume(3 << 19, dest));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "not enough disk space in " + dest + ": 4.0 MB needed, 1.5 MB free");
    EXPECT_TRUE(filesUnder(parent.path()).empty());
}

// Only the end of the last member is its trailer: bytes appended after it are not its length
// (gzip and both tars ignore them), and another gzip member must be whole.
TEST(ExtractTarGzTest, BytesAfterTheLastMember) {
    const std::string gz = test::makeTarGz({{"a.txt", "first\n"}});
    struct Case {
        const char* what;
        std::string archive;
        std::string message;  // "" for success
    };
    const Case cases[] = {
        {"four 0xFF", gz + "\xFF\xFF\xFF\xFF", ""},
        {"a length within reach", gz + std::string("\x00\x00\x20\x00", 4), ""},
        {"tape zeros", gz + std::string(10240, '\0'), ""},
        {"a damaged member", gz + "\x1F\x8B\x08\x00garbage", "gzip: unexpected end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir archiveDir, dir;
        test::writeFile(archiveDir.join("x.tar.gz"), c.archive);
        // 1 GB free: less than the 4 GiB the last four bytes say.
        auto st = extractTarGzWith(archiveDir.join("x.tar.gz"), dir.path(),
                                   [](const std::string&) { return std::int64_t{1} << 30; });
        if (c.message.empty()) {
            ASSERT_TRUE(st) << st.error().message;
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.message);
        }
        EXPECT_EQ(test::readFile(under(dir, "a.txt")), "first\n");
    }
}

// Each gzip member's CRC-32 and length are checked, after the tar's end too: a byte changed in
// stored data fails the extraction (the file was written; the caller's staging drops it).
TEST(ExtractTarGzTest, EveryGzipMemberIsChecked) {
    const std::string tar =
        test::makeTar({{"a.txt", "first\n"}, {"b.txt", "second\n"}}) + test::tarEnd();
    std::string changed = test::gzip(tar, 0);
    const size_t at = changed.find("second");
    ASSERT_NE(at, std::string::npos);
    changed[at] = 'S';
    std::string length = test::gzip(tar.substr(0, 1024)) + test::gzip(tar.substr(1024));
    length[length.size() - 1] ^= 1;  // the last member's length
    const std::pair<std::string, std::string> cases[] = {
        {changed, "gzip: incorrect data check"},
        {length, "gzip: incorrect length check"},
    };
    for (const auto& [archive, message] : cases) {
        SCOPED_TRACE(message);
        test::TempDir archiveDir, dir;
        test::writeFile(archiveDir.join("x.tar.gz"), archive);
        auto st = extractTarGz(archiveDir.join("x.tar.gz"), dir.path());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, message);
    }
}

// Types as GNU tar extracts them: contiguous files and unknown types as files, dump directories
// and files named with a '/' as directories, volume labels as nothing; a PAX hard link that
// carries its data again.
TEST(ExtractTarGzTest, EntryTypesAsGnuTarExtractsThem) {
    const std::string tar = test::makeTar({
        {"contiguous.bin", "seven\n", '7'},
        {"unknown.bin", "zed\n", 'Z'},
        {"dump", "Yfile\0\0", 'D'},
        {"dir/", "", '0'},
        {"dir/in.txt", "in\n"},
        {"label", "", 'V'},
        {"a.txt", "first\n"},
        {"PaxHeaders/b.txt", test::paxRecord("size", "6"), 'x'},
        {"b.txt", "first\n", '1', "a.txt"},
        {"after.txt", "after\n"},
    });
    test::TempDir archiveDir, dir;
    test::writeFile(archiveDir.join("x.tar.gz"), test::gzip(tar + test::tarEnd()));
    auto st = extractTarGz(archiveDir.join("x.tar.gz"), dir.path());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(filesUnder(dir.path()),
              (std::vector<std::string>{"a.txt", "after.txt", "b.txt", "contiguous.bin",
                                        "dir/in.txt", "unknown.bin"}));
    EXPECT_EQ(test::readFile(under(dir, "contiguous.bin")), "seven\n");
    EXPECT_EQ(test::readFile(under(dir, "unknown.bin")), "zed\n");
    EXPECT_EQ(test::readFile(under(dir, "b.txt")), "first\n");
    EXPECT_TRUE(fs::is_directory(fsPath(under(dir, "dump"))));

    // The rest of a file from another volume is no file; a directory that cannot be made fails.
    test::writeFile(archiveDir.join("m.tar.gz"),
                    test::gzip(test::makeTar({{"tail.bin", "tail", 'M'}}) + test::tarEnd()));
    auto multi = extractTarGz(archiveDir.join("m.tar.gz"), dir.path());
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().message, "tar: tail.bin: continued from another volume");
    test::writeFile(under(dir, "blocker"), "a file\n");
    test::writeFile(archiveDir.join("d.tar.gz"),
                    test::gzip(test::makeTar({{"blocker/", "", '5'}}) + test::tarEnd()));
    EXPECT_FALSE(extractTarGz(archiveDir.join("d.tar.gz"), dir.path()));
}

// Sizes a truncated archive declares say nothing about space: the archive's damage is named.
TEST(ExtractTarGzTest, ATruncatedArchiveIsNamedNotItsDeclaredSize) {
    const std::string cut =
        test::makeTar({{"ok.txt", "ok\n"},
                       {"PaxHeaders/big.bin", test::paxRecord("size", "99999999999"), 'x'},
                       {"big.bin", std::string(4096, 'b')}});
    test::TempDir archiveDir, dir;
    for (const auto& [name, archive] :
         {std::pair<std::string, std::string>{"tar.tar.gz", test::gzip(cut)},
          {"gz.tar.gz", test::gzip(cut + std::string(1 << 20, 'p')).substr(0, 3000)}}) {
        SCOPED_TRACE(name);
        test::writeFile(archiveDir.join(name), archive);
        auto st = extractTarGzWith(archiveDir.join(name), dir.path(),
                                   [](const std::string&) { return std::int64_t{1} << 30; });
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message == "tar: unexpected end of archive" ||
                    st.error().message == "gzip: unexpected end of file")
            << st.error().message;
    }
}

// What a worker would refuse (encryption, a method other than stored and deflated) is refused
// with the other checks, before any file is written.
TEST(ExtractZipTest, UnreadableMembersAreRefusedBeforeAnyWrite) {
    struct Case {
        const char* what;
        size_t field;  // offset in the central header
        std::uint16_t value;
        const char* message;
    };
    const Case cases[] = {
        {"encrypted", 8, 1, "zip: z.txt: encrypted members are not supported"},
        {"bzip2", 10, 12, "zip: z.txt: unsupported compression method 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string zip = test::makeZip({{"a.txt", std::string(100000, 'a')}, {"z.txt", "z"}});
        const size_t central = zip.rfind("PK\x01\x02");
        zip[central + c.field] = static_cast<char>(c.value);
        test::TempDir archiveDir, dir;
        test::writeFile(archiveDir.join("x.zip"), zip);
        auto st = extractZipWith(archiveDir.join("x.zip"), dir.path(), nullptr, 2);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, c.message);
        EXPECT_TRUE(filesUnder(dir.path()).empty());
    }
}

// A count in the end record that disagrees with the directory loses nothing.
TEST(ExtractZipTest, EveryMemberWhateverTheEndRecordCounts) {
    for (const std::uint16_t count : {0, 1}) {
        SCOPED_TRACE(count);
        std::string zip = test::makeZip({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
        const size_t end = zip.rfind("PK\x05\x06");
        zip[end + 8] = zip[end + 10] = static_cast<char>(count);
        test::TempDir archiveDir, dir;
        test::writeFile(archiveDir.join("x.zip"), zip);
        auto st = extractZipWith(archiveDir.join("x.zip"), dir.path(), nullptr, 2);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(filesUnder(dir.path()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    }
}

// Backslash names lose their common top directory as '/' names do; a climb is never a top.
TEST(ExtractZipTest, BackslashNamesLoseTheirTopDirectory) {
    test::TempDir archiveDir, dir;
    test::writeFile(archiveDir.join("x.zip"),
                    test::makeZip({{"arc\\a.txt", "a"}, {"arc\\sub\\b.txt", "b"}}));
    auto st = extractZipWith(archiveDir.join("x.zip"), dir.path(), nullptr, 2);
    ASSERT_TRUE(st) << st.error().message;
    // On Windows sub\\b.txt; on posix a backslash is a letter of the name, shown here as '/'.
    EXPECT_EQ(filesUnder(dir.path()), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_FALSE(fs::exists(fsPath(under(dir, "arc"))));
}

// A reserved device name is said as such, not as an escape; a climb out is still an escape.
TEST(ExtractZipTest, ReservedNamesAreNamedAsSuch) {
    const std::pair<const char*, const char*> zips[] = {
        {"slip_device.zip", "zip: CON.txt: member name is a reserved Windows device name"},
        {"slip_nul.zip", "zip: nul: member name is a reserved Windows device name"},
        {"slip_conin.zip", "zip: CONIN$ .log: member name is a reserved Windows device name"},
        {"slip_com_super.zip", "zip: com\u00b9.txt: member name is a reserved Windows device name"},
    };
    for (const auto& [fixture, message] : zips) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        auto st = extractZipWith(fixturePath(fixture), dir.path(), nullptr, 2);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, message);
        EXPECT_TRUE(filesUnder(dir.path()).empty());
    }
    // A tar stops at the entry, after what came before.
    test::TempDir tarDir;
    auto tar = extractTarGz(fixturePath("slip_device.tar.gz"), tarDir.path());
    ASSERT_FALSE(tar);
    EXPECT_EQ(tar.error().message, "tar: AUX.log: member name is a reserved Windows device name");
    EXPECT_EQ(filesUnder(tarDir.path()), std::vector<std::string>{"ok.txt"});

    const std::pair<test::Members, const char*> made[] = {
        {{{"ok.txt", "ok"}, {"sub/aux.txt", "x"}},
         "zip: sub/aux.txt: member name is a reserved Windows device name"},
        {{{"ok.txt", "ok"}, {"../aux.txt", "x"}}, "zip slip security check failed: ../aux.txt"},
    };
    for (const auto& [members, message] : made) {
        SCOPED_TRACE(message);
        test::TempDir archiveDir, dir;
        test::writeFile(archiveDir.join("x.zip"), test::makeZip(members));
        auto st = extractZipWith(archiveDir.join("x.zip"), dir.path(), nullptr, 2);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, message);
        EXPECT_TRUE(filesUnder(dir.path()).empty());
    }
}

}  // namespace
}  // namespace kestrova
