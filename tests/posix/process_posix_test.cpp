#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "process/cmd.h"

namespace kestrova {
namespace {

// A launcher of another account is not ours to end: run as root, the posix twin would
// otherwise end every process of that name on the machine (Windows programs under Wine
// included).
TEST(ProcessTest, KillRunningLauncherLeavesOtherUsersAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start a process as another user";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        prctl(PR_SET_NAME, "kestrova.exe");
        for (;;) pause();
    }
    // The name is set once the child has dropped to the other user; wait for it.
    char comm[32] = {};
    for (int i = 0; i < 200; ++i) {
        FILE* f = fopen(("/proc/" + std::to_string(child) + "/comm").c_str(), "r");
        if (f) {
            const bool got = fgets(comm, sizeof comm, f) != nullptr;
            fclose(f);
            if (got && std::string(comm) == "kestrova.exe\n") break;
        }
        usleep(10000);
    }
    ASSERT_STREQ(comm, "kestrova.exe\n");

    killRunningLauncher();
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "another user's launcher was ended";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

}  // namespace
}  // namespace kestrova
