// Crash safety of installs on Windows: an update of an installed core runs in the installstop
// helper, which ends itself at a chosen write step the way a kill does (TerminateProcess: no
// destructor, no cleanup); then the next start is played offline and online. The core must be
// exactly the old release or exactly the new one, and an online start ends with the new. The
// data directory's name is not ASCII, as a player's profile folder often is.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/handle_windows.h"
#include "base/path.h"
#include "base/wide_windows.h"
#include "install/launcher.h"
#include "install/staged_install.h"
#include "process/cmd.h"
#include "staged_release_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::kV1;
using test::kV2;
using test::Release;

// What the helper did: its exit code (3 when it stopped itself) and the write steps it passed,
// by name, the one it stopped at included.
struct HelperRun {
    DWORD exitCode = 1000;
    std::vector<std::string> steps;
};

class InstallStopTest : public test::StagedReleaseTest {
  protected:
    void SetUp() override {
        StagedReleaseTest::SetUp();
        if (HasFatalFailure()) return;
        dataDir_ = joinPath({tmp_.path(), "Иван Петров", ".kestrova"});
    }
    // Runs the install of `info` in the helper, stopped at write step `stopAt` (never when 0).
    HelperRun installInHelper(const UpdateResponse& info, int stopAt) {
        HelperRun run;
        const std::string output = tmp_.join("installstop.out");
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        UniqueHandle out(CreateFileW(toWidePath(output)->c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                     &inherited, CREATE_ALWAYS, 0, nullptr));
        if (!out.valid()) {
            ADD_FAILURE() << "CreateFileW: " << GetLastError();
            return run;
        }
        const std::string program = test::gHelpersDir + "\\installstop.exe";
        std::wstring cmd = *toWide(buildCommandLine(
            program,
            {dataDir_, info.LauncherVersion, info.LauncherURL, info.LauncherHash, info.AsarURL,
             info.AsarHash, std::to_string(info.AsarSize), std::to_string(stopAt)}));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out.get();
        si.hStdError = out.get();
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(toWide(program)->c_str(), cmd.data(), nullptr, nullptr, TRUE, 0,
                            nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "CreateProcessW: " << GetLastError();
            return run;
        }
        UniqueHandle process(pi.hProcess), thread(pi.hThread);
        if (WaitForSingleObject(process.get(), 60'000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the helper did not end";
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5'000);
        }
        GetExitCodeProcess(process.get(), &run.exitCode);
        out.reset();
        const std::string text = test::readFile(output);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // "step N NAME"; the install's own console lines are left out.
            if (!line.starts_with("step ")) continue;
            const size_t name = line.find(' ', 5);
            if (name == std::string::npos) continue;
            EXPECT_EQ(line.substr(5, name - 5), std::to_string(run.steps.size() + 1)) << line;
            run.steps.push_back(line.substr(name + 1));
        }
        if (run.exitCode != 0 && run.exitCode != 3) ADD_FAILURE() << "helper output:\n" << text;
        return run;
    }
    // The number of the first step whose name starts with `prefix`; 0 when none does.
    static int stepNumber(const std::vector<std::string>& steps, std::string_view prefix) {
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].starts_with(prefix)) return static_cast<int>(i + 1);
        }
        ADD_FAILURE() << "no write step \"" << prefix << "\"";
        return 0;
    }
    // Installs v1, stops the helper's update at `stop`, then plays the next start: recovery, an
    // offline start and an online one to v2. `release` is what `which` must find after recovery.
    template <typename Which>
    void stopAndRestart(const UpdateResponse& update, int stop, const std::string& release,
                        const UpdateResponse& online, const Which& which) {
        installV1(false);
        if (HasFatalFailure()) return;
        const HelperRun run = installInHelper(update, stop);
        EXPECT_EQ(run.exitCode, 3u) << "the helper did not stop itself";
        EXPECT_EQ(static_cast<int>(run.steps.size()), stop);
        ASSERT_TRUE(recoverInterruptedInstall(dataDir_));
        EXPECT_FALSE(fs::exists(fsPath(stagingDir(dataDir_))));
        EXPECT_EQ(which(), release) << "the core after recovery";
        // Offline the recovered core is started as it is.
        EXPECT_TRUE(install(UpdateResponse{}));
        EXPECT_EQ(which(), release);
        ASSERT_TRUE(install(online));
    }
};

TEST_F(InstallStopTest, ZipUpdateStoppedAtItsWriteSteps) {
    const UpdateResponse v2 = answer(kV2, false);
    installV1(false);
    const HelperRun all = installInHelper(v2, 0);
    ASSERT_EQ(all.exitCode, 0u);
    ASSERT_EQ(whichRelease(), "2.0");
    struct Stop {
        std::string_view step;  // the first step so named; empty: the last step
        const char* release;    // the core after recovery
    };
    const Stop stops[] = {
        // Unpacked while it downloaded, then downloaded whole: nothing committed.
        {"unpacking", "1.0"}, {"unpacked", "1.0"}, {"downloaded", "1.0"},
        {"staged", "1.0"},  // unpacked, nothing committed: the new files are dropped
        {"commit", "2.0"},  // from here on recovery finishes the update
        {"move ", "2.0"},     {"remove ", "2.0"},  {"marker ", "2.0"},
        {"record", "2.0"},    {"", "2.0"},
    };
    const auto which = [&] { return whichRelease(); };
    for (const Stop& s : stops) {
        const int stop =
            s.step.empty() ? static_cast<int>(all.steps.size()) : stepNumber(all.steps, s.step);
        ASSERT_GT(stop, 0);
        SCOPED_TRACE("stopped at write step " + std::to_string(stop) + ": " + all.steps[stop - 1]);
        stopAndRestart(v2, stop, s.release, v2, which);
        EXPECT_EQ(whichRelease(), "2.0");
    }
}

// The fast path: the same version with another app.asar, stopped once the new app.asar is in
// the core while its markers and the list still describe the old one.
TEST_F(InstallStopTest, FastAsarUpdateStoppedAfterItsMove) {
    Release patched = kV1;
    patched.members[1].second = "asar v1, patched";
    const UpdateResponse fast = patchedAsar(answer(kV1, false), patched.members[1].second);
    const auto which = [&] { return whichAsar(patched); };
    installV1(false);
    const HelperRun all = installInHelper(fast, 0);
    ASSERT_EQ(all.exitCode, 0u);
    ASSERT_EQ(which(), "new");
    const int stop = stepNumber(all.steps, "move ");
    ASSERT_GT(stop, 0);
    SCOPED_TRACE("stopped at write step " + std::to_string(stop) + ": " + all.steps[stop - 1]);
    stopAndRestart(fast, stop, "new", fast, which);
    EXPECT_EQ(which(), "new");
}

}  // namespace
}  // namespace kestrova
