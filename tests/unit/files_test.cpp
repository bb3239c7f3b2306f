/*
 * Checks how file names resolve to files: whether two names mean one file, what size and kind a
 * name has, and whether a copy onto its own source is refused. Each test builds a small tree in
 * its own temporary directory, including hard and symbolic links where the system lets them be
 * made. The first two tests then run a table of names over that tree and skip the rows whose link
 * could not be created. The last one calls writeTargetFile and reads the files back, since a
 * refused or failed copy must leave their content as it was.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "files/file_replace.h"
#include "files/file_io.h"
#include "link_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

TEST(SameFileTest, NamesOfOneFile) {
    test::TempDir tmp;
    const std::string file = tmp.join("dir/kestrova.exe");
    const std::string twin = tmp.join("other/kestrova.exe");  // same content, another file
    ASSERT_TRUE(makeDirectories(tmp.join("dir")));
    ASSERT_TRUE(makeDirectories(tmp.join("other")));
    test::writeFile(file, "build");
    test::writeFile(twin, "build");
    // A one-character string, so that the rows below can spell out paths with doubled separators,
    // "." and ".." as plain text.
    const std::string sep(1, pathSeparator(nativePathStyle()));
    // Each link helper reports whether the link was made. The result goes into the row's last
    // field, so a system that does not allow links skips those rows instead of failing them.
    const bool hardLink = test::makeHardLink(file, tmp.join("hard.exe"));
    const bool fileLink = test::makeSymlink(file, tmp.join("soft.exe"), false);
    const bool dirLink = test::makeSymlink(tmp.join("dir"), tmp.join("dirlink"), true);
    // On Linux the upper-case name in the table matches no file at all, so the expected answer
    // there is false; on Windows it names the same file.
    const bool windows = nativePathStyle() == PathStyle::Windows;
    struct Row {
        const char* what;
        std::string a, b;
        bool same;
        bool possible = true;
    };
    // The twin has the same name and content as the file, so comparing either of these cannot pass
    // for identity. Two equal names of a missing file must give false too: equal text is not
    // enough without a file behind it.
    const Row rows[] = {
        {"one path", file, file, true},
        {"a/../b form", file,
         tmp.path() + sep + "other" + sep + ".." + sep + "dir" + sep + "kestrova.exe", true},
        {"doubled separators and dots", file,
         tmp.path() + sep + sep + "dir" + sep + "." + sep + "kestrova.exe", true},
        {"hard link", file, tmp.join("hard.exe"), true, hardLink},
        {"symbolic link to the file", file, tmp.join("soft.exe"), true, fileLink},
        {"through a directory link", file, tmp.join("dirlink/kestrova.exe"), true, dirLink},
        // Windows compares names without regard to letter case; Linux does not.
        {"letter case", file, tmp.join("DIR/KESTROVA.EXE"), windows},
        {"same content, other file", file, twin, false},
        {"one missing", file, tmp.join("dir/missing.exe"), false},
        {"both missing", tmp.join("missing"), tmp.join("missing"), false},
        {"directory and itself", tmp.join("dir"), tmp.join("other/../dir"), true},
        {"directory and a file in it", tmp.join("dir"), file, false},
    };
    for (const Row& r : rows) {
        if (!r.possible) continue;
        EXPECT_EQ(sameFile(r.a, r.b), r.same) << r.what;
        // Asked again with the names swapped, because the answer must not depend on their order.
        EXPECT_EQ(sameFile(r.b, r.a), r.same) << r.what;
    }
}

// The size of a file by any of its names, links followed; a directory or a missing name has
// none. Whether a name is a file or a directory, links followed the same way (a link that
// leads nowhere is neither).
TEST(FileSizeTest, ByAnyNameLinksFollowed) {
    test::TempDir tmp;
    const std::string file = tmp.join("dir/kestrova.exe");
    ASSERT_TRUE(makeDirectories(tmp.join("dir")));
    // Far longer than a link's target path, so the size of a symbolic link itself cannot be
    // mistaken for the size of the file it leads to.
    test::writeFile(file, std::string(70'000, 'x'));
    test::writeFile(tmp.join("empty.txt"), "");
    test::writeFile(tmp.join("gone.exe"), "");
    const bool hardLink = test::makeHardLink(file, tmp.join("hard.exe"));
    const bool fileLink = test::makeSymlink(file, tmp.join("soft.exe"), false);
    const bool dirLink = test::makeSymlink(tmp.join("dir"), tmp.join("dirlink"), true);
    // The target has to exist while the link is made and is removed afterwards. If the link fails,
    // the && stops before the removal, the flag is false and the row is skipped.
    const bool danglingLink =
        test::makeSymlink(tmp.join("gone.exe"), tmp.join("dangling.exe"), false) &&
        removeFile(tmp.join("gone.exe"));
    struct Row {
        const char* what;
        std::string path;
        std::int64_t size;  // -1: an error
        bool isFile = false, isDir = false;
        bool possible = true;
    };
    // Rows that leave out the last fields take the defaults: neither file nor directory, and
    // possible on every system. "below a file" uses a regular file as if it were a directory,
    // which must count as an error and not as the file itself.
    const Row rows[] = {
        {"a file", file, 70'000, true},
        {"an empty file", tmp.join("empty.txt"), 0, true},
        {"hard link", tmp.join("hard.exe"), 70'000, true, false, hardLink},
        {"symbolic link to the file", tmp.join("soft.exe"), 70'000, true, false, fileLink},
        {"through a directory link", tmp.join("dirlink/kestrova.exe"), 70'000, true, false,
         dirLink},
        {"a directory", tmp.join("dir"), -1, false, true},
        {"a directory link", tmp.join("dirlink"), -1, false, true, dirLink},
        {"a link to nothing", tmp.join("dangling.exe"), -1, false, false, danglingLink},
        {"missing", tmp.join("dir/missing.exe"), -1},
        {"below a file", tmp.join("dir/kestrova.exe/x"), -1},
    };
    for (const Row& r : rows) {
        if (!r.possible) continue;
        const auto size = fileSize(r.path);
        // An error is folded into -1, so one column covers both outcomes; the empty file expects 0
        // and stays distinct from a failure.
        EXPECT_EQ(size ? *size : -1, r.size) << r.what;
        EXPECT_EQ(fileExists(r.path), r.isFile) << r.what;
        EXPECT_EQ(isDirectory(r.path), r.isDir) << r.what;
    }
}

// The target comes first in writeTargetFile, the source second. Here the target is the source
// under another spelling or through a directory link, so opening it for writing first would
// destroy the very content to be copied.
TEST(SameFileTest, WriteTargetFileRefusesToWriteAFileOntoItself) {
    test::TempDir tmp;
    ASSERT_TRUE(makeDirectories(tmp.join("dir")));
    const std::string file = tmp.join("dir/kestrova.exe");
    test::writeFile(file, "the installed build");
    const bool dirLink = test::makeSymlink(tmp.join("dir"), tmp.join("link"), true);
    const std::string sep(1, pathSeparator(nativePathStyle()));
    std::vector<std::string> otherNames = {file,
                                           tmp.path() + sep + "dir" + sep + sep + "kestrova.exe"};
    if (dirLink) otherNames.push_back(tmp.join("link/kestrova.exe"));
    for (const std::string& name : otherNames) {
        const Status st = writeTargetFile(name, file, 0755);
        // Stops the test on success, since the next line reads an error that exists only after a
        // failure.
        ASSERT_FALSE(st) << name;
        // The wording is checked so that a refusal for some unrelated reason does not pass.
        EXPECT_NE(st.error().message.find("itself"), std::string::npos) << st.error().message;
        EXPECT_EQ(test::readFile(file), "the installed build") << name;
    }
    // Another file is copied.
    ASSERT_TRUE(writeTargetFile(tmp.join("copy.exe"), file, 0755));
    EXPECT_EQ(test::readFile(tmp.join("copy.exe")), "the installed build");
    // A missing source fails before the target is touched.
    test::writeFile(tmp.join("kept.exe"), "kept");
    // The target already exists with content of its own, which shows whether the source is checked
    // before the target is changed.
    EXPECT_FALSE(writeTargetFile(tmp.join("kept.exe"), tmp.join("missing.exe"), 0755));
    EXPECT_EQ(test::readFile(tmp.join("kept.exe")), "kept");
}

}  // namespace
}  // namespace kestrova
