#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "env_support.h"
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

TEST(WorkdirTest, CleanupWalk) {
    TempDir tmp;
    // Whole seconds, so that file systems with coarser times store the ages exactly.
    const auto now = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
    using std::chrono::minutes;
    struct Entry {
        const char* path;
        fs::file_time_type::duration age;
        bool kept;
    };
    const Entry entries[] = {
        {"core/resources/notes.old_backup", {}, false},
        {"core/settings.json.tmp", {}, false},
        {"core/other/settings.json.TMP", {}, true},
        {"x.tmp.bak", {}, true},
        {"core_download.zip", minutes(59), true},
        {"core_download.tar.gz", minutes(61), false},
        {"deep/a/b/core_download.part", minutes(61), false},
        {"jre_download", minutes(61), false},
        {"jre_download.zip", std::chrono::hours(1), true},  // exactly one hour stays
        {"old_core_download.zip", minutes(600), true},
        {"core_download.future", -minutes(600), true},
        {"cache.tmp/inside.txt", {}, true},
        {"core_download/inner.old_7", {}, false},
        {"core/kestrova.exe", {}, true},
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

}  // namespace
}  // namespace kestrova
