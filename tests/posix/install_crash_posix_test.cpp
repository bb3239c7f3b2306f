// Crash safety of installs: an update of an installed core is stopped at each of its write steps
// in turn (a forked child ends itself there, as a kill would: no destructor, no cleanup), then
// the next start is played offline and online. The invariant: the core is exactly the old
// release or exactly the new one, never started damaged, and an online start ends with the new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/path.h"
#include "base/platform.h"
#include "files/file_replace.h"
#include "install/launcher.h"
#include "install/self_update.h"
#include "install/staged_install.h"
#include "self_update_support.h"
#include "staged_release_support.h"
#include "test_support.h"
#include "workdir/workdir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::kV1;
using test::kV2;
using test::Release;

class InstallCrashTest : public test::StagedReleaseTest {
  protected:
    // The install in a child that ends itself at write step `stopAt` (never when 0); the
    // number of steps it passed.
    int installInChild(const UpdateResponse& info, int stopAt) {
        const std::string counter = tmp_.join("steps");
        fs::remove(fsPath(counter));
        const pid_t pid = fork();
        if (pid == 0) {
            int steps = 0;
            const auto r = install(info, [&](std::string_view) {
                test::writeFile(counter, std::to_string(++steps));
                if (steps == stopAt) _exit(3);
            });
            _exit(r ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        return fs::exists(fsPath(counter)) ? std::stoi(test::readFile(counter)) : 0;
    }
    // Stops the update v1 → v2 at every step in turn; each time the next start is played
    // offline (recovery, then what an offline start would run) and then online.
    void stopAtEveryStep(bool tarGz, const UpdateResponse& v2) {
        installV1(tarGz);
        const int steps = installInChild(v2, 0);
        ASSERT_GT(steps, 3) << "the update passed too few write steps";
        ASSERT_EQ(whichRelease(), "2.0");
        for (int stop = 1; stop <= steps; ++stop) {
            SCOPED_TRACE("stopped at write step " + std::to_string(stop));
            installV1(tarGz);
            EXPECT_EQ(installInChild(v2, stop), stop);
            ASSERT_TRUE(recoverInterruptedInstall(dataDir_));
            EXPECT_FALSE(fs::exists(fsPath(stagingDir(dataDir_))));
            const std::string offline = whichRelease();
            EXPECT_NE(offline, "") << "a mixed or damaged core after recovery";
            // Offline the recovered core is started as it is.
            EXPECT_TRUE(install(UpdateResponse{}));
            EXPECT_EQ(whichRelease(), offline);
            ASSERT_TRUE(install(v2));
            EXPECT_EQ(whichRelease(), "2.0");
        }
    }
};

TEST_F(InstallCrashTest, ZipUpdateStoppedAtEveryWriteStep) {
    const UpdateResponse v2 = answer(kV2, false);
    stopAtEveryStep(false, v2);
}

TEST_F(InstallCrashTest, TarGzUpdateStoppedAtEveryWriteStep) {
    const UpdateResponse v2 = answer(kV2, true);
    stopAtEveryStep(true, v2);
}

// The fast path: the same version with another app.asar.
TEST_F(InstallCrashTest, FastAsarUpdateStoppedAtEveryWriteStep) {
    Release patched = kV1;
    patched.members[1].second = "asar v1, patched";
    const UpdateResponse fast = patchedAsar(answer(kV1, false), patched.members[1].second);
    const auto which = [&] { return whichAsar(patched); };
    installV1(false);
    const int steps = installInChild(fast, 0);
    ASSERT_GE(steps, 3);
    ASSERT_EQ(which(), "new");
    for (int stop = 1; stop <= steps; ++stop) {
        SCOPED_TRACE("stopped at write step " + std::to_string(stop));
        installV1(false);
        EXPECT_EQ(installInChild(fast, stop), stop);
        ASSERT_TRUE(recoverInterruptedInstall(dataDir_));
        EXPECT_NE(which(), "") << "app.asar neither old nor new, or the list disagrees";
        ASSERT_TRUE(install(fast));
        EXPECT_EQ(which(), "new");
    }
}

// A release of `files` files of 64 KiB, so that unpacking takes a while.
Release largeRelease(const std::string& version, int files) {
    Release r{version, {}};
    r.members.push_back({"kestrova.exe", "MZ " + version + std::string(200'000, 'x')});
    r.members.push_back({"resources/app.asar", "asar " + version + std::string(500'000, 'a')});
    for (int i = 0; i < files; ++i) {
        std::string content(65'536, char('a' + i % 26));
        content += version;
        r.members.push_back({"data/file" + std::to_string(i) + ".bin", content});
    }
    return r;
}

// SIGKILL swept over the whole update (download, unpacking, moves, markers): whatever the
// moment, the start that follows, offline, finds the old release or the new one, exactly.
TEST_F(InstallCrashTest, KilledAtAnyMomentTheOfflineStartFindsOneWholeRelease) {
    const Release v1 = largeRelease("1.0", 40), v2 = largeRelease("2.0", 48);
    for (const bool tarGz : {false, true}) {
        SCOPED_TRACE(tarGz ? "tar.gz" : "zip");
        const UpdateResponse update = answer(v2, tarGz);
        installV1(tarGz, v1);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(install(update));
        const auto took = std::chrono::steady_clock::now() - started;
        constexpr int kKills = 8;
        for (int i = 0; i < kKills; ++i) {
            installV1(tarGz, v1);
            const pid_t pid = fork();
            if (pid == 0) _exit(install(update) ? 0 : 1);
            std::this_thread::sleep_for(took * (i + 1) / kKills);
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(recoverInterruptedInstall(dataDir_));
            const std::string found = whichRelease(v1, v2);
            EXPECT_NE(found, "") << "killed after " << (i + 1) << "/" << kKills;
            ASSERT_TRUE(install(update));
            EXPECT_EQ(whichRelease(v1, v2), "2.0");
        }
    }
}

// An update by the changed members stopped at each of its write steps: the staging of the
// changed files, the commit, the moves of those files only, the removal of what the new
// release dropped, the markers and the list. The next start finds the old release or the new
// one exactly, and online it ends with the new.
TEST_F(InstallCrashTest, DeltaUpdateStoppedAtEveryWriteStep) {
    Release v1 = kV1, v2 = kV2;
    // Files both releases share, so that what changed is a small part of the archive.
    for (int i = 0; i < 8; ++i) {
        const std::pair<std::string, std::string> shared{"data/shared" + std::to_string(i),
                                                         std::string(60'000, char('a' + i))};
        v1.members.push_back(shared);
        v2.members.push_back(shared);
    }
    const UpdateResponse update = deltaAnswer(v2);
    installV1(false, v1);
    const int steps = installInChild(update, 0);
    ASSERT_EQ(whichRelease(v1, v2), "2.0");
    ASSERT_GT(steps, 5);
    for (int stop = 1; stop <= steps; ++stop) {
        SCOPED_TRACE("stopped at write step " + std::to_string(stop));
        installV1(false, v1);
        EXPECT_EQ(installInChild(update, stop), stop);
        ASSERT_TRUE(recoverInterruptedInstall(dataDir_));
        EXPECT_FALSE(fs::exists(fsPath(stagingDir(dataDir_))));
        const std::string offline = whichRelease(v1, v2);
        EXPECT_NE(offline, "") << "a mixed or damaged core after recovery";
        EXPECT_TRUE(install(UpdateResponse{}));
        EXPECT_EQ(whichRelease(v1, v2), offline);
        ASSERT_TRUE(install(update));
        EXPECT_EQ(whichRelease(v1, v2), "2.0");
    }
}

// A release whose bytes do not compress, large enough for the four ranges.
Release streamedRelease(const std::string& version) {
    Release r{version, {}};
    r.members.push_back({"kestrova.exe", "MZ " + version});
    r.members.push_back({"resources/app.asar", "asar " + version});
    std::uint32_t x = 88172645u;
    for (int i = 0; i < 20; ++i) {
        std::string bytes(320 * 1024, '\0');
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        r.members.push_back({"data/part" + std::to_string(i) + ".bin", bytes + version});
    }
    return r;
}

// Killed while the archive streams in, with some of the new release unpacked in the staging
// directory and nothing committed: the next start removes the staging directory (offline it
// starts the old release as it was), and online the download goes on from where it stopped
// and the archive is unpacked again from its start.
TEST_F(InstallCrashTest, KilledWhileTheArchiveStreamsIn) {
    const Release v1 = kV1, v2 = streamedRelease("2.0");
    for (const bool tarGz : {false, true}) {
        SCOPED_TRACE(tarGz ? "tar.gz" : "zip");
        // About 3.5 s for the whole archive.
        const UpdateResponse update =
            answer(v2, tarGz, test::MemberPerms::Writable, "rangerate=500000");
        installV1(tarGz, v1);
        const pid_t pid = fork();
        if (pid == 0) _exit(install(update) ? 0 : 1);
        // Killed once files are staged and the download has kept a record of its progress
        // (at most a second apart) while it is under way.
        const auto started = std::chrono::steady_clock::now();
        bool staged = false;
        while (!staged && std::chrono::steady_clock::now() < started + std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::error_code ec;
            fs::recursive_directory_iterator it(fsPath(stagedFilesDir(dataDir_)), ec), end;
            for (; !ec && it != end && !staged; it.increment(ec)) staged = it->is_regular_file();
            staged = staged &&
                     std::chrono::steady_clock::now() > started + std::chrono::milliseconds(2200);
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(staged) << "nothing was staged while the download ran";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the install ended before it was killed";
        const std::string record =
            joinPath({dataDir_, std::string("core_download") + (tarGz ? ".tar.gz" : ".zip")}) +
            ".resume";
        EXPECT_TRUE(fs::exists(fsPath(record))) << "the download was not kept for the next start";

        ASSERT_TRUE(recoverInterruptedInstall(dataDir_));
        EXPECT_FALSE(fs::exists(fsPath(stagingDir(dataDir_))));
        EXPECT_EQ(whichRelease(v1, v2), "1.0");
        ASSERT_TRUE(install(UpdateResponse{}));
        EXPECT_EQ(whichRelease(v1, v2), "1.0");

        const std::string rel = update.LauncherURL.substr(update.LauncherURL.find(name_));
        const auto sentFor = [&] {
            long long sent = 0;
            for (const auto& r : test::serverRequests(*net_, rel))
                if (r.method == "GET") sent += r.sent;
            return sent;
        };
        const long long before = sentFor();
        ASSERT_TRUE(install(update));
        EXPECT_EQ(whichRelease(v1, v2), "2.0");
        // Resumed: what the record counted was not asked for again.
        const auto size = fs::file_size(fsPath(net_->file(rel)));
        EXPECT_LT(sentFor() - before, static_cast<long long>(size) * 9 / 10);
    }
}

// A core whose files no longer match the list is installed again online and is not started
// offline.
TEST_F(InstallCrashTest, ADamagedCoreIsRepairedOnlineAndRefusedOffline) {
    installV1(false);
    const UpdateResponse v1 = answer(kV1, false);
    struct Row {
        const char* what;
        std::function<void()> damage;
    };
    const std::string core = joinPath({dataDir_, "core"});
    const Row rows[] = {
        {"app.asar cut short",
         [&] {
             test::writeFile(joinPath({core, "resources", "app.asar"}), "asar");
         }},
        {"the executable rewritten at another size",
         [&] {
             test::writeFile(joinPath({core, "kestrova.exe"}), "MZ");
         }},
        {"a file missing",
         [&] {
             fs::remove(fsPath(joinPath({core, "locales", "ru.pak"})));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.damage();
        EXPECT_EQ(inspectCore(dataDir_), CoreCondition::Damaged);
        const auto offline = install(UpdateResponse{});
        ASSERT_FALSE(offline);
        EXPECT_NE(offline.error().message.find("ядро лаунчера повреждено"), std::string::npos);
        ASSERT_TRUE(install(v1));
        EXPECT_EQ(whichRelease(), "1.0");
    }
}

// The self-update stopped at each of its write steps in turn. Every name then holds a whole
// build or nothing, and the next start ends with the new build. One window stays: between the
// two renames no file has the executable's name (Windows will not replace a running program's
// file), with the old build set aside and the new one beside it. The two renames are back to
// back: the version query and the wait for a scanner come before the first (and on Windows
// the new build is held so that nothing can take it in between, self_update_windows_test.cpp).
class SelfUpdateCrashTest : public test::SelfUpdateFixture {
  protected:
    // The self-update in a child that ends itself at write step `stopAt` (never when 0); the
    // steps it passed.
    std::vector<std::string> updateInChild(size_t stopAt) {
        const std::string log = tmp_.join("steps");
        fs::remove(fsPath(log));
        const pid_t pid = fork();
        if (pid == 0) {
            std::string passed;
            size_t steps = 0;
            SelfUpdateOptions options = options_;
            options.writeStep = [&](std::string_view step) {
                passed += std::string(step) + "\n";
                test::writeFile(log, passed);
                if (++steps == stopAt) _exit(3);
            };
            _exit(replaceRunningBuild(exe_, dataDir_, nullptr, options) ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        std::vector<std::string> steps;
        if (!fs::exists(fsPath(log))) return steps;
        std::string text = test::readFile(log);
        for (size_t eol; (eol = text.find('\n')) != std::string::npos; text.erase(0, eol + 1))
            steps.push_back(text.substr(0, eol));
        return steps;
    }
    // The files of a directory by name, with their contents.
    static std::map<std::string, std::string> files(const std::string& dir) {
        std::map<std::string, std::string> found;
        for (const auto& e : fs::directory_iterator(fsPath(dir))) {
            found[fromFsPath(e.path().filename())] = test::readFile(fromFsPath(e.path()));
        }
        return found;
    }
};

TEST_F(SelfUpdateCrashTest, StoppedAtEveryWriteStep) {
    const std::string build = test::buildAnswering("4.7.2");
    publish(build, test::manifestFor(build, "4.7.2"));
    const std::string bin = pathDir(exe_);
    const std::string installed = joinPath({dataDir_, "kestrova.exe"});
    const auto reset = [&] {
        fs::remove_all(fsPath(bin));
        fs::remove_all(fsPath(dataDir_));
        fs::create_directories(fsPath(bin));
        fs::create_directories(fsPath(dataDir_));
        test::writeFile(exe_, "old build");
        test::writeFile(installed, "old build");
    };
    reset();
    const auto steps = updateInChild(0);
    ASSERT_EQ(steps, (std::vector<std::string>{"new build", "set aside", "swap",
                                               "installed copy written", "installed copy"}));
    ASSERT_TRUE(test::readFile(exe_) == build);
    ASSERT_TRUE(test::readFile(installed) == build);
    for (size_t stop = 1; stop <= steps.size(); ++stop) {
        const std::string& step = steps[stop - 1];
        SCOPED_TRACE("stopped after " + step);
        reset();
        ASSERT_EQ(updateInChild(stop).size(), stop);
        // Beside the executable: each file is a whole build (or the temporary name of one).
        const auto beside = files(bin);
        for (const auto& [name, content] : beside) {
            EXPECT_TRUE(content == build || content == "old build") << name;
        }
        if (step == "set aside") {
            EXPECT_FALSE(beside.contains("kestrova.exe")) << "the window between the renames";
            EXPECT_TRUE(beside.at("kestrova.exe.new") == build);
        } else {
            EXPECT_TRUE(beside.at("kestrova.exe") == (step == "new build" ? "old build" : build));
        }
        // In the data directory: the installed copy whole, old or new, and once the cleanup of
        // a later start has run nothing else.
        cleanupOrphanedFilesAt(dataDir_, fs::file_time_type::clock::now() + std::chrono::hours(2));
        const auto data = files(dataDir_);
        EXPECT_EQ(data.size(), 1u);
        EXPECT_TRUE(data.at("kestrova.exe") == (step == "installed copy" ? build : "old build"));
        // The next start, online: from the executable if it is there, else from the installed
        // copy; either ends with the new build where it runs and in the data directory.
        const std::string next = beside.contains("kestrova.exe") ? exe_ : installed;
        // What the self-install of a start from elsewhere does first.
        if (next != installed) {
            ASSERT_TRUE(replaceFileWithCopy(installed, next, 0755));
        }
        (void)replaceRunningBuild(next, dataDir_, nullptr, options_);
        EXPECT_TRUE(test::readFile(next) == build);
        EXPECT_TRUE(test::readFile(installed) == build);
    }
}

}  // namespace
}  // namespace kestrova
