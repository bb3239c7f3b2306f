// The posix twin, so that the run sequence and its tests work on Linux: processes are found
// through /proc and started with posix_spawn in a session of their own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/path.h"
#include "base/platform.h"
#include "process/cmd.h"

extern char** environ;

namespace kestrova {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

void killRunningLauncher() {
    const pid_t self = getpid();
    const uid_t user = geteuid();
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == self) continue;
            // Only this user's launchers, as on Windows, where a player's taskkill cannot end
            // another account's processes: run as root, the twin would end everyone's (a
            // Windows program under Wine carries the same name).
            struct stat st {};
            const std::string dir = std::string("/proc/") + e->d_name;
            if (::stat(dir.c_str(), &st) != 0 || st.st_uid != user) continue;
            std::ifstream comm(dir + "/comm");
            std::string name;
            if (!std::getline(comm, name) || !equalsIgnoreCase(name, kLauncherImageName)) continue;
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        closedir(proc);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

Status startDetached(std::string_view program, const std::vector<std::string>& args) {
    const std::string prog(program);
    const std::string dir = pathDir(program, PathStyle::Posix);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(osError("fork/exec", program, rc));
    // Nobody waits for the child; a thread reaps it so that it leaves no zombie behind.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
}

void attachParentConsole() {}

}  // namespace kestrova
