#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "env_support.h"
#include "files/file_replace.h"
#include "link_support.h"
#include "test_support.h"
#include "workdir/workdir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(WorkdirTest, DataDirectoryFromEnvironment) {
    TempDir tmp;
    const std::string sep(1, pathSeparator(nativePathStyle()));
    {
        // A trailing separator gives the same path; the directory need not exist yet.
        ScopedEnv appdata("APPDATA", tmp.path() + sep + "Роуминг Иван" + sep);
        ScopedEnv profile("USERPROFILE", "ignored");
        EXPECT_EQ(getKestrovaDir(), tmp.path() + sep + "Роуминг Иван" + sep + ".kestrova");
    }
    {
        ScopedEnv appdata("APPDATA", std::nullopt);
        ScopedEnv profile("USERPROFILE", tmp.path());
        EXPECT_EQ(getKestrovaDir(), joinPath({tmp.path(), "AppData", "Roaming", ".kestrova"}));
    }
    {
        ScopedEnv appdata("APPDATA", std::nullopt);
        ScopedEnv profile("USERPROFILE", std::nullopt);
        EXPECT_EQ(getKestrovaDir(), "AppData" + sep + "Roaming" + sep + ".kestrova");
    }
}

TEST(WorkdirTest, FileExistsAndMakeDirectories) {
    TempDir tmp;
    test::writeFile(tmp.join("file"), "x");
    EXPECT_TRUE(fileExists(tmp.join("file")));
    EXPECT_FALSE(fileExists(tmp.path()));
    EXPECT_FALSE(fileExists(tmp.join("missing")));
    EXPECT_FALSE(fileExists(std::string("bad\0name", 8)));

    const std::string deep = joinPath({tmp.path(), "a b", "Иван", ".kestrova"});
    EXPECT_TRUE(makeDirectories(deep));
    EXPECT_TRUE(makeDirectories(deep)) << "an existing directory is success";
    // A file in the way of the data directory fails, with the platform's words.
    const auto blocked = makeDirectories(tmp.join("file"));
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("file"), std::string::npos);
    EXPECT_FALSE(makeDirectories(joinPath({tmp.join("file"), "sub"})));
}

TEST(WorkdirTest, LeftoverRule) {
    using A = LeftoverAction;
    const std::pair<const char*, A> cases[] = {
        {"notes.old_backup", A::Remove},
        {"kestrova.exe.old_1733330000000000000", A::Remove},
        {"settings.json.tmp", A::Remove},
        {"app.asar.tmp", A::Remove},
        {".tmp", A::Remove},
        {"settings.json.TMP", A::Keep},
        {"x.tmp.bak", A::Keep},
        {"x.OLD_1", A::Keep},
        {"core_download.zip", A::RemoveIfOlderThanHour},
        {"core_download.part", A::RemoveIfOlderThanHour},
        {"jre_download", A::RemoveIfOlderThanHour},
        {"old_core_download.zip", A::Keep},
        {"Core_download.zip", A::Keep},
        {"core_version.txt", A::Keep},
    };
    for (const auto& [name, action] : cases) EXPECT_EQ(leftoverAction(name), action) << name;
}

// Every name the program makes in the data directory, as the cleanup sees it.
TEST(WorkdirTest, NamesTheProgramMakesMeetTheLeftoverRule) {
    using A = LeftoverAction;
    const std::string dir = "data";
    const std::pair<std::string, A> cases[] = {
        {getCoreExecutable(dir), A::Keep},
        {getCoreAsar(dir), A::Keep},
        {getInstalledBootstrapper(dir), A::Keep},
        {joinPath({dir, kCoreVersionFile}), A::Keep},
        {joinPath({dir, kCoreHashFile}), A::Keep},
        {joinPath({dir, kAsarHashFile}), A::Keep},
        // A failed swap leaves the new build for the next start to overwrite, not to remove.
        {newBuildPathFor(getInstalledBootstrapper(dir)), A::Keep},
        {getCoreDownload(dir, false), A::RemoveIfOlderThanHour},
        {getCoreDownload(dir, true), A::RemoveIfOlderThanHour},
        {temporaryPathFor(getCoreAsar(dir)), A::Remove},
        {setAsideName(getCoreAsar(dir), 1733330000000000000), A::Remove},
        {setAsideName(getInstalledBootstrapper(dir), 1), A::Remove},
    };
    for (const auto& [path, action] : cases) {
        EXPECT_EQ(leftoverAction(pathBase(path)), action) << path;
    }
    EXPECT_EQ(pathBase(getCoreDownload(dir, true)), "core_download.tar.gz");
    EXPECT_EQ(pathBase(setAsideName("app.asar", 42)), "app.asar.old_42");
}

TEST(WorkdirTest, CleanupWalk) {
    TempDir tmp;
    // Whole seconds, so that file systems with coarser times store the ages exactly.
    const auto now = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
    using std::chrono::minutes;
    using std::chrono::seconds;
    const long long nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::file_clock::to_sys(now).time_since_epoch())
                                   .count();
    const std::string justSetAside = "core/kestrova.exe.old_" + std::to_string(nowNanos - 1);
    const std::string setAsideBefore =
        "core/kestrova.exe.old_" + std::to_string(nowNanos - 3'600'000'000'000LL);
    struct Entry {
        std::string path;
        fs::file_time_type::duration age;
        bool kept;
    };
    const Entry entries[] = {
        {"core/resources/notes.old_backup", minutes(1), false},
        {"core/settings.json.tmp", minutes(1), false},
        {"core/other/settings.json.TMP", minutes(1), true},
        {"x.tmp.bak", minutes(1), true},
        {"core_download.zip", minutes(59), true},
        {"core_download.tar.gz", minutes(61), false},
        {"deep/a/b/core_download.part", minutes(61), false},
        {"jre_download", minutes(61), false},
        {"jre_download.zip", std::chrono::hours(1), true},  // exactly one hour stays
        {"old_core_download.zip", minutes(600), true},
        {"core_download.future", -minutes(600), true},
        {"cache.tmp/inside.txt", minutes(1), true},
        {"core_download/inner.old_7", minutes(1), false},
        {"core/kestrova.exe", minutes(1), true},
        // What the run that started the walk writes is its own, however it is named: newer
        // than the run's start, or set aside since then (a set-aside file keeps its old time).
        {"kestrova.exe.1796400809000000000.tmp", {}, true},
        {"core_version.txt.tmp", seconds(5), true},
        {"core_download.zip.resume.tmp", -seconds(30), true},
        {"core/resources/app.asar.tmp", {}, true},
        {"core/resources/app.asar.tmp.17964.tmp", {}, true},
        {justSetAside, std::chrono::hours(24), true},
        // Older than the margin: an earlier run's.
        {"release_serial.txt.tmp", seconds(11), false},
        {setAsideBefore, std::chrono::hours(24), false},
        {"core/app.asar.old_" + std::to_string(nowNanos) + "x", std::chrono::hours(24), false},
        // The run log's directory is the log's own: another run may be trimming it right now.
        {"logs/bootstrapper.log.1733330000000000000.tmp", minutes(1), true},
        {"logs/bootstrapper.log", minutes(600), true},
        {"core/logs/x.tmp", minutes(1), false},
    };
    for (const Entry& e : entries) {
        const std::string p = tmp.join(e.path);
        fs::create_directories(fsPath(pathDir(p)));
        test::writeFile(p, "x");
        fs::last_write_time(fsPath(p), now - e.age);
    }
    cleanupOrphanedFilesAt(tmp.path(), now);
    for (const Entry& e : entries) EXPECT_EQ(fileExists(tmp.join(e.path)), e.kept) << e.path;
    // Directories are never removed, whatever their name.
    EXPECT_TRUE(fs::is_directory(fsPath(tmp.join("cache.tmp"))));
    EXPECT_TRUE(fs::is_directory(fsPath(tmp.join("core_download"))));
    // A missing directory is no failure.
    cleanupOrphanedFiles(tmp.join("missing"));
}

// The installed copy is written beside itself and renamed into place while the walk runs: the
// walk at the worst moment (the temporary file whole, not yet renamed) leaves it, and every
// start ends with the copy whole, a first install as much as a refresh.
TEST(WorkdirTest, TheWalkLeavesTheInstalledCopyBeingWritten) {
    TempDir tmp;
    const std::string data = tmp.join(".kestrova");
    ASSERT_TRUE(makeDirectories(joinPath({data, "core"})));
    std::string build(2 << 20, 'b');
    build += "end";
    const std::string source = tmp.join("Downloads/kestrova.exe");
    ASSERT_TRUE(makeDirectories(pathDir(source)));
    test::writeFile(source, build);
    const std::string installed = getInstalledBootstrapper(data);
    for (int start = 0; start < 15; ++start) {
        SCOPED_TRACE(start);
        if (start % 2) {
            fs::remove(fsPath(installed));
        } else {
            test::writeFile(installed, "an older build");
        }
        // Leftovers of an earlier run for the walk to work through.
        for (int i = 0; i < 50; ++i) {
            const std::string leftover = joinPath({data, "core", "x" + std::to_string(i) + ".tmp"});
            test::writeFile(leftover, "x");
            fs::last_write_time(fsPath(leftover),
                                fs::file_time_type::clock::now() - std::chrono::minutes(5));
        }
        const auto started = fs::file_time_type::clock::now();
        std::thread walk([&] { cleanupOrphanedFilesAt(data, started); });
        const Status written = replaceFileWithCopy(installed, source, 0755, [&] {
            if (start % 3 == 0) cleanupOrphanedFilesAt(data, started);
        });
        walk.join();
        EXPECT_TRUE(written) << written.error().message;
        EXPECT_TRUE(test::readFile(installed) == build);
        EXPECT_FALSE(fileExists(joinPath({data, "core", "x0.tmp"}))) << "the walk did its work";
    }
}

// A data directory with links that lead out of it, to files named like leftovers.
class LinkedDataDirTest : public testing::Test {
  protected:
    void SetUp() override {
        data_ = tmp_.join("data");
        outside_ = tmp_.join("outside");
        ASSERT_TRUE(makeDirectories(joinPath({data_, "core", "resources"})));
        ASSERT_TRUE(makeDirectories(joinPath({outside_, "sub"})));
        for (const char* name : kOutside) test::writeFile(joinPath({outside_, name}), "theirs");
        fs::last_write_time(fsPath(joinPath({outside_, "core_download.zip"})),
                            fs::file_time_type::clock::now() - std::chrono::hours(5));
        const struct {
            const char* link;
            std::string target;
            bool directory;
        } links[] = {
            {"core/resources/linked", outside_, true},  // entered: would clean outside
            {"linked.tmp", outside_, true},             // a leftover name: the link goes
            {"stale.old_1", joinPath({outside_, "keep.txt"}), false},
            {"settings.json", joinPath({outside_, "notes.old_1"}), false},
        };
        for (const auto& l : links) {
            if (!test::makeSymlink(l.target, joinPath({data_, l.link}), l.directory)) {
                GTEST_SKIP() << "the system refuses symbolic links here";
            }
        }
        test::writeFile(joinPath({data_, "core", "ours.tmp"}), "x");
    }
    void expectOutsideIntact() {
        for (const char* name : kOutside) {
            EXPECT_EQ(test::readFile(joinPath({outside_, name})), "theirs") << name;
        }
    }

    static constexpr const char* kOutside[] = {"notes.old_1", "settings.tmp", "core_download.zip",
                                               "keep.txt", "sub/deep.tmp"};
    TempDir tmp_;
    std::string data_, outside_;
};

TEST_F(LinkedDataDirTest, CleanupWalkTreatsLinksAsLeaves) {
    // As a later start sees them: this run's own files are left alone.
    cleanupOrphanedFilesAt(data_, fs::file_time_type::clock::now() + std::chrono::minutes(5));
    expectOutsideIntact();
    const std::pair<const char*, EntryKind> after[] = {
        {"core/resources/linked", EntryKind::Link},  // not a leftover name: stays
        {"linked.tmp", EntryKind::Missing},          // removed as a link
        {"stale.old_1", EntryKind::Missing},        {"settings.json", EntryKind::Link},
        {"core/ours.tmp", EntryKind::Missing},  // the walk still does its work
    };
    for (const auto& [name, kind] : after) {
        const auto k = entryKind(joinPath({data_, name}));
        ASSERT_TRUE(k) << name;
        EXPECT_EQ(*k, kind) << name;
    }
}

TEST_F(LinkedDataDirTest, RemoveTreeRemovesLinksNotTargets) {
    ASSERT_TRUE(removeTree(data_));
    EXPECT_EQ(entryKind(data_).value_or(EntryKind::File), EntryKind::Missing);
    expectOutsideIntact();
    EXPECT_TRUE(removeTree(data_)) << "a missing tree is no failure";
}

TEST_F(LinkedDataDirTest, ListingTellsLinksApart) {
    const auto entries = listDirectory(data_);
    ASSERT_TRUE(entries);
    std::map<std::string, EntryKind> kinds;
    for (const DirEntry& e : *entries) kinds[e.name] = e.kind;
    const std::map<std::string, EntryKind> want = {{"core", EntryKind::Directory},
                                                   {"linked.tmp", EntryKind::Link},
                                                   {"stale.old_1", EntryKind::Link},
                                                   {"settings.json", EntryKind::Link}};
    EXPECT_EQ(kinds, want);
    // A directory link can be removed as a link, a real directory cannot.
    EXPECT_TRUE(removeEntry(joinPath({data_, "linked.tmp"})));
    EXPECT_FALSE(removeEntry(joinPath({data_, "core"})));
    EXPECT_TRUE(isDirectory(joinPath({data_, "core"})));
    expectOutsideIntact();
}

}  // namespace
}  // namespace kestrova
