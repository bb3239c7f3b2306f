/*
 * Checks the decision whether an installed launcher core is current or stale, given the files on
 * disk and an update answer. A table drives most of it: each row describes which files and markers
 * exist, the test writes them into an empty directory, and checkFreshness compares them with the
 * answer. Further tests fix the path layout, the handling of directories found where files belong,
 * and the text helpers for trimming and ASCII case folding.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/path.h"
#include "base/platform.h"
#include "base/text.h"
#include "install/freshness.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using F = Freshness;
using M = std::optional<std::string>;  // a marker's content; nullopt when missing

constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The same digest as kDigest in upper case, for the rows where hashes must match without regard to
// case.
constexpr const char* kDigestUpper =
    "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
constexpr const char* kOther = "0000000000000000000000000000000000000000000000000000000000000000";

// exe and asar say whether those files are written. A marker set to "" is written as an empty
// file, which is not the same case as nullopt, where no file is written.
struct Row {
    const char* what;
    bool exe, asar;
    M version, coreHash, asarHash;
    UpdateResponse info;
    F expected;
};

// An empty argument leaves that value out of the comparison: with an empty version, for instance,
// a missing version marker does not make the core stale.
UpdateResponse answer(std::string version, std::string launcherHash, std::string asarHash) {
    UpdateResponse r;
    r.LauncherVersion = std::move(version);
    r.LauncherHash = std::move(launcherHash);
    r.AsarHash = std::move(asarHash);
    return r;
}

// The rows show an order of checks. Both core files must exist, then the version must match
// exactly. After that an existing asar marker decides alone: with a matching one, a differing core
// hash still gives Current. Only without that marker does the launcher hash count, compared with
// the core marker. An empty asar marker still counts as existing and gives Stale.
TEST(FreshnessTest, DecisionTable) {
    const UpdateResponse offline;
    // Trimming differs by field. The version marker is trimmed but the answer's version is not, so
    // a marker " 1.0 " becomes "1.0" and cannot equal the answer " 1.0 ". For the core hash both
    // sides are trimmed.
    const Row rows[] = {
        {"offline, core installed, no markers", true, true, {}, {}, {}, offline, F::Current},
        {"offline, no core", false, false, {}, {}, {}, offline, F::Stale},
        {"asar missing", true, false, "1.0", kDigest, kDigest, answer("1.0", kDigest, kDigest),
         F::Stale},
        {"version marker missing",
         true,
         true,
         {},
         kDigest,
         kDigest,
         answer("1.0", kDigest, kDigest),
         F::Stale},
        {"version marker with line end",
         true,
         true,
         "1.0\r\n",
         kDigest,
         {},
         answer("1.0", kDigest, ""),
         F::Current},
        {"version differs in case",
         true,
         true,
         "1.0-RC",
         {},
         {},
         answer("1.0-rc", "", ""),
         F::Stale},
        {"answer version with blanks never matches",
         true,
         true,
         " 1.0 ",
         {},
         {},
         answer(" 1.0 ", "", ""),
         F::Stale},
        {"asar marker upper case",
         true,
         true,
         "1.0",
         {},
         kDigestUpper,
         answer("1.0", "", kDigest),
         F::Current},
        {"asar marker decides, core hash differs", true, true, "1.0", kOther, kDigest,
         answer("1.0", kDigest, kDigest), F::Current},
        {"asar marker differs", true, true, "1.0", kDigest, kOther, answer("1.0", kDigest, kDigest),
         F::Stale},
        {"asar marker empty", true, true, "1.0", kDigest, "", answer("1.0", kDigest, kDigest),
         F::Stale},
        {"asar marker missing, no launcher hash",
         true,
         true,
         "1.0",
         {},
         {},
         answer("1.0", "", kDigest),
         F::Current},
        {"asar marker missing, core marker missing",
         true,
         true,
         "1.0",
         {},
         {},
         answer("1.0", kDigest, kDigest),
         F::Stale},
        {"core hash trimmed both sides, case ignored",
         true,
         true,
         {},
         std::string(kDigestUpper) + "\n",
         {},
         answer("", std::string(" ") + kDigest + "\n", ""),
         F::Current},
        {"core hash differs", true, true, {}, kOther, {}, answer("", kDigest, ""), F::Stale},
        {"white space alone counts as set", true, true, {}, {}, {}, answer("", " ", ""), F::Stale},
    };
    for (const Row& r : rows) {
        // A new directory for each row, so that no marker from an earlier row can affect the next.
        test::TempDir tmp;
        const LauncherPaths p = launcherPaths(tmp.path());
        // Also creates the directory of the executable, which is the parent of this one. It exists
        // even in rows without core files, so the files themselves decide.
        fs::create_directories(fsPath(pathDir(p.asar)));
        if (r.exe) test::writeFile(p.exe, "MZ");
        if (r.asar) test::writeFile(p.asar, "asar");
        // Tests whether the optional holds a value, not whether the text is non-empty, so an empty
        // marker is still written.
        if (r.version) test::writeFile(p.versionMarker, *r.version);
        if (r.coreHash) test::writeFile(p.coreHashMarker, *r.coreHash);
        if (r.asarHash) test::writeFile(p.asarHashMarker, *r.asarHash);
        EXPECT_EQ(checkFreshness(p, r.info), r.expected) << r.what;
    }
}

TEST(FreshnessTest, PathsAndUnreadableThings) {
    test::TempDir tmp;
    const LauncherPaths p = launcherPaths(tmp.path());
    // The executable and the archive lie below "core", while the three markers lie beside it in
    // the root directory.
    EXPECT_EQ(p.exe, joinPath({tmp.path(), "core", "kestrova.exe"}));
    EXPECT_EQ(p.asar, joinPath({tmp.path(), "core", "resources", "app.asar"}));
    EXPECT_EQ(p.versionMarker, joinPath({tmp.path(), "core_version.txt"}));
    EXPECT_EQ(p.coreHashMarker, joinPath({tmp.path(), "core_hash.txt"}));
    EXPECT_EQ(p.asarHashMarker, joinPath({tmp.path(), "asar_hash.txt"}));

    // An executable path that is a directory counts as missing; a marker that is a directory
    // is unreadable.
    fs::create_directories(fsPath(p.exe));
    fs::create_directories(fsPath(pathDir(p.asar)));
    test::writeFile(p.asar, "asar");
    // The archive is in place, so only the directory at the executable's path can make this Stale.
    EXPECT_EQ(checkFreshness(p, UpdateResponse{}), F::Stale);
    // Removes the directory, which is empty, to make room for a real file of that name.
    fs::remove(fsPath(p.exe));
    test::writeFile(p.exe, "MZ");
    fs::create_directories(fsPath(p.coreHashMarker));
    EXPECT_FALSE(readMarker(p.coreHashMarker));
    // With both core files present and only a launcher hash to compare, the unreadable marker must
    // lead to Stale, just as a missing one does.
    EXPECT_EQ(checkFreshness(p, answer("", kDigest, "")), F::Stale);
}

TEST(TextTest, TrimSpaceAndFold) {
    // The trailing bytes are white space in multi-byte UTF-8, so trimming must recognise whole
    // characters and not just ASCII blanks.
    EXPECT_EQ(trimSpace(" \t\r\n abc \xC2\xA0\xE3\x80\x80"), "abc");
    EXPECT_EQ(trimSpace("\xE2\x80\x83x y\xE2\x80\xA9"), "x y");
    // Multi-byte letters at both ends must survive whole; cutting single bytes would break them.
    EXPECT_EQ(trimSpace("Привет"), "Привет");
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_TRUE(equalFoldAscii("AbC", "aBc"));
    EXPECT_FALSE(equalFoldAscii("abc", "abd"));
    // Only letters change; digits and punctuation pass through.
    EXPECT_EQ(toLowerAscii("FILE.TAR.GZ?X=Y"), "file.tar.gz?x=y");
}

}  // namespace
}  // namespace kestrova
