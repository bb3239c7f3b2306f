// Members that their archive marks read-only, installed and updated by an ordinary user, as a
// player runs the bootstrapper: the system then refuses to open a read-only file for writing,
// as Windows refuses it to everyone. Root is never refused, so a test run as root does the
// installs in a child that has become "nobody".
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "archive_writer.h"
#include "base/path.h"
#include "base/platform.h"
#include "install/staged_install.h"
#include "staged_release_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::kV1;
using test::kV2;
using test::Release;

class ReadOnlyInstallTest : public test::StagedReleaseTest {
  protected:
    // Runs `steps` in a child as an ordinary user, who owns the data directory; the first
    // failing step's message, or "" when all passed.
    std::string asOrdinaryUser(const std::function<std::string()>& steps) {
        const std::string report = tmp_.join("report");
        fs::create_directories(fsPath(dataDir_));
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (uid == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody) return "no user \"nobody\" to run as";
            uid = nobody->pw_uid;
            gid = nobody->pw_gid;
        }
        test::writeFile(report, "");
        if (chown(report.c_str(), uid, gid) != 0 || chown(dataDir_.c_str(), uid, gid) != 0) {
            return "cannot hand the data directory to the ordinary user";
        }
        const pid_t pid = fork();
        if (pid == 0) {
            std::string failure;
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
                                   setuid(uid) != 0 || setuid(0) == 0)) {
                failure = "could not become an ordinary user";
            }
            // The rule under test: a read-only file is refused for writing.
            const std::string probe = joinPath({dataDir_, "probe"});
            test::writeFile(probe, "x");
            chmod(probe.c_str(), 0444);
            if (failure.empty() && ::open(probe.c_str(), O_WRONLY) >= 0) {
                failure = "this user may write read-only files";
            }
            unlink(probe.c_str());
            if (failure.empty()) failure = steps();
            test::writeFile(report, failure);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status)) return "the child did not end by itself";
        return test::readFile(report);
    }
    static std::string stepError(const char* step, const Result<std::string>& r) {
        return r ? std::string() : std::string(step) + ": " + r.error().message;
    }
};

// A first install, the fast path's new app.asar and a new release, each over files of the
// previous one that are marked read-only.
TEST_F(ReadOnlyInstallTest, ReadOnlyMembersInstallAndUpdate) {
    for (const test::ReadOnlyArchive& c : test::kReadOnlyArchives) {
        SCOPED_TRACE(c.what);
        fs::remove_all(fsPath(dataDir_));
        const UpdateResponse v1 = answer(kV1, c.tarGz, c.perms);
        const UpdateResponse v2 = answer(kV2, c.tarGz, c.perms);
        Release patched = kV1;
        patched.members[1].second = "asar v1, patched";
        const UpdateResponse fast = patchedAsar(v1, patched.members[1].second);
        const std::string asar = joinPath({dataDir_, "core", "resources", "app.asar"});
        const std::string failure = asOrdinaryUser([&]() -> std::string {
            if (auto e = stepError("first install", install(v1)); !e.empty()) return e;
            if (auto e = stepError("fast update", install(fast)); !e.empty()) return e;
            if (test::readFile(asar) != patched.members[1].second) return "no fast update";
            return stepError("update", install(v2));
        });
        EXPECT_EQ(failure, "");
        // The player's file, which whichRelease expects, was never there.
        test::writeFile(joinPath({dataDir_, "core", "user-settings.json"}), "the player's own");
        EXPECT_EQ(whichRelease(), "2.0");
        // Every file of the release as its archive marks it.
        const auto writable = [](const std::string& path) {
            return (fs::status(fsPath(path)).permissions() & fs::perms::owner_write) !=
                   fs::perms::none;
        };
        EXPECT_EQ(coreFileNamesWhere(writable), std::vector<std::string>{"user-settings.json"});
        EXPECT_FALSE(fs::exists(fsPath(stagingDir(dataDir_))));
    }
}

}  // namespace
}  // namespace kestrova
