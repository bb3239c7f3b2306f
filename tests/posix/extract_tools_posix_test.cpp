/*
 * Checks extractTarGz against bsdtar on archives made by real tools. One source tree is packed in
 * several tar formats, each archive is unpacked by both extractors into separate folders, and the
 * results are compared in memory and then with diff. The shell commands are built without quoting,
 * so the paths must hold no spaces or shell characters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "install/extract.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

bool haveTool(const char* name) {
    // The shell's own lookup answers with exit status 0 when the name can be run.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The file with holes written with real holes, so that the tools find them.
void writeHoles(const std::string& path) {
    const std::string content = test::holesContent();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Gives the file its full length without writing data, so blocks skipped below stay holes,
    // even at the end.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
    for (size_t at = 0; at < content.size(); at += 4096) {
        // A block is judged by its first byte alone: one with data must not start with a zero
        // byte. Blocks are written whole, so the content's length has to be a multiple of 4096.
        if (content[at] == '\0') continue;
        ASSERT_EQ(::pwrite(fd, content.data() + at, 4096, static_cast<off_t>(at)), 4096);
    }
    ::close(fd);
}

// A directory with hard links, a file with holes, an empty file and a subdirectory.
void makeTree(const std::string& root) {
    fs::create_directories(root + "/resources/deep");
    test::writeFile(root + "/kestrova.exe", "MZ launcher\n");
    fs::permissions(root + "/kestrova.exe", fs::perms(0755));
    test::writeFile(root + "/resources/app.asar", test::asarText());
    // Second names of files already in the tree make tar store a link entry for whichever name it
    // meets later, and the extractor has to resolve it.
    fs::create_hard_link(root + "/resources/app.asar", root + "/app.asar.copy");
    fs::create_hard_link(root + "/kestrova.exe", root + "/resources/deep/kestrova2.exe");
    test::writeFile(root + "/empty.txt", "");
    writeHoles(root + "/holes.bin");
}

// Every path below root with what it is: a directory, or a file's size and bytes.
std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // Must come before the directory check, which follows links and would report a link to a
        // directory as "dir".
        if (e.is_symlink()) {
            out[rel] = "link";
        } else if (e.is_directory()) {
            out[rel] = "dir";
        } else {
            const std::string data = test::readFile(e.path().string());
            // The size prefix keeps files apart from the other kinds: a file holding "dir" gives
            // "3:dir", an empty one "0:". Hard links show up as ordinary files with their content.
            out[rel] = std::to_string(data.size()) + ":" + data;
        }
    }
    return out;
}

// The tree packed from inside by each tool and format a publisher may use installs exactly as
// bsdtar extracts it.
TEST(ExtractToolsPosixTest, TreesPackedByTheToolsMatchBsdtar) {
    if (!haveTool("tar") || !haveTool("bsdtar")) GTEST_SKIP() << "GNU tar and bsdtar needed";
    test::TempDir tmp;
    const std::string tree = tmp.join("tree");
    makeTree(tree);
    // The sparse variants record the holes in different ways, so each needs its own run. Every
    // command ends in -czf because the archive's path is appended directly after it.
    const std::pair<const char*, const char*> packers[] = {
        {"gnu", "tar --format=gnu -czf"},
        {"gnu-sparse", "tar --format=gnu --sparse -czf"},
        {"posix", "tar --format=posix -czf"},
        {"posix-sparse-0.0", "tar --format=posix --sparse --sparse-version=0.0 -czf"},
        {"posix-sparse-0.1", "tar --format=posix --sparse --sparse-version=0.1 -czf"},
        {"posix-sparse-1.0", "tar --format=posix --sparse --sparse-version=1.0 -czf"},
        {"bsdtar-pax", "bsdtar --format pax -czf"},
        {"bsdtar-ustar", "bsdtar --format ustar -czf"},
    };
    for (const auto& [name, packer] : packers) {
        SCOPED_TRACE(name);
        const std::string archive = tmp.join(std::string(name) + ".tar.gz");
        // Packing "." from inside the tree keeps the temporary folder's path out of the member
        // names.
        ASSERT_EQ(run(std::string(packer) + " " + archive + " -C " + tree + " ."), 0);
        const std::string ours = tmp.join(std::string(name) + "-ours");
        const std::string theirs = tmp.join(std::string(name) + "-bsdtar");
        fs::create_directories(ours);
        fs::create_directories(theirs);
        auto st = extractTarGz(archive, ours);
        ASSERT_TRUE(st) << st.error().message;
        ASSERT_EQ(run("bsdtar -xf " + archive + " -C " + theirs), 0);
        const auto got = treeOf(ours);
        const auto want = treeOf(theirs);
        // Equal counts, together with every wanted path being found below, mean that neither side
        // has an extra entry.
        EXPECT_EQ(got.size(), want.size());
        for (const auto& [path, what] : want) {
            ASSERT_TRUE(got.contains(path)) << path;
            // Comparing inside EXPECT_TRUE keeps whole file contents out of a failure message.
            EXPECT_TRUE(got.at(path) == what) << path;
        }
        // Checks the length against the source too, not just against bsdtar. The entry is the
        // size's digits, a colon and the bytes: 8192 bytes would give 4 + 1 + 8192 = 8197.
        EXPECT_EQ(got.at("holes.bin").size(), std::to_string(test::holesContent().size()).size() +
                                                  1 + test::holesContent().size());
        ASSERT_EQ(run("diff -r " + ours + " " + theirs), 0);
    }
}

}  // namespace
}  // namespace kestrova
