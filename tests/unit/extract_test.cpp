#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "archive_fixtures.h"
#include "base/platform.h"
#include "install/extract.h"
#include "install/member_names.h"
#include "install/member_path.h"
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
        {"slip_device.zip", "CON.txt"},
        {"slip_nul.zip", "nul"},
        {"slip_unc.zip", "\\\\host\\share\\evil.txt"},
        {"slip_abs.zip", "/abs.txt"},
        {"slip_trailing_dot.zip", "resources."},
        {"slip_trailing_blank.zip", "resources /app.asar"},
        {"slip_conin.zip", "CONIN$ .log"},
        {"slip_com_super.zip", "com\u00b9.txt"},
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
        {"slip_device.tar.gz", "AUX.log", {"ok.txt"}},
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

TEST(ExtractZipTest, NotEnoughDiskSpaceFailsBeforeAnyFileIsWritten) {
    test::TempDir parent;
    const std::string dest = parent.join("core");
    fs::create_directories(fsPath(dest));
    auto st = extractZipWith(fixturePath("huge_declared.zip"), dest, nullptr, 2);
    ASSERT_FALSE(st);
    const std::string start = "not enough disk space in " + dest + ": 1073741824.0 MB needed, ";
    EXPECT_TRUE(st.error().message.starts_with(start)) << st.error().message;
    EXPECT_TRUE(st.error().message.ends_with(" MB free")) << st.error().message;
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

// A header that declares more than the gzip trailer announces, or a second gzip member: the
// stream stops there (what came before stays), every header is walked, and the space is refused
// before that file is begun.
TEST(ExtractTarGzTest, NotEnoughDiskSpaceFailsBeforeTheFileIsWritten) {
    for (const char* fixture : {"huge_declared.tar.gz", "huge_declared_multi.tar.gz"}) {
        SCOPED_TRACE(fixture);
        test::TempDir parent;
        const std::string dest = parent.join("core");
        fs::create_directories(fsPath(dest));
        auto st = extractTarGz(fixturePath(fixture), dest);
        ASSERT_FALSE(st);
        const std::string start = "not enough disk space in " + dest + ": 1073741824.0 MB needed, ";
        EXPECT_TRUE(st.error().message.starts_with(start)) << st.error().message;
        EXPECT_TRUE(st.error().message.ends_with(" MB free")) << st.error().message;
        EXPECT_EQ(filesUnder(dest), std::vector<std::string>{"ok.txt"});
        EXPECT_EQ(filesUnder(parent.path()).size(), 1u);
    }
}

// A trailer that announces less than the stream holds, several gzip members whose last one is
// short: read whole after the walk.
TEST(ExtractTarGzTest, AStreamLongerThanItsTrailerIsWalkedAndExtracted) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"short_trailer.tar.gz", {"a.txt", "big.bin"}},
        {"concat.tar.gz", {"a.txt", "b/c.txt"}},
    };
    for (const auto& [fixture, files] : cases) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        auto st = extractTarGz(fixturePath(fixture), dir.path());
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(filesUnder(dir.path()), files);
    }
    test::TempDir dir;
    ASSERT_TRUE(extractTarGz(fixturePath("short_trailer.tar.gz"), dir.path()));
    EXPECT_EQ(test::readFile(under(dir, "big.bin")), std::string(1 << 20, '\0'));

    // A trailer that leaves out only the end blocks: every file fits, the end passes it.
    std::string gz = test::makeTarGz({{"a.txt", "first\n"}, {"b.txt", "second\n"}});
    const std::uint32_t filesOnly = 4 * 512;
    for (int i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = static_cast<char>(filesOnly >> (8 * i));
    test::TempDir archiveDir, out;
    test::writeFile(archiveDir.join("end.tar.gz"), gz);
    auto st = extractTarGz(archiveDir.join("end.tar.gz"), out.path());
    ASSERT_TRUE(st) << st.error().message;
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

}  // namespace
}  // namespace kestrova
