// The posix twin, so that the run sequence and its tests work on Linux: processes are found
// through /proc and started with posix_spawn in a session of their own.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/platform.h"
#include "base/strfmt.h"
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

// Whether the process has ended: its /proc entry gone, or its state "Z" (zombie) or "X".
bool hasEnded(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the command name, which is in parentheses and may hold any byte.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace

void killRunningLauncher(std::chrono::milliseconds settle) {
    const pid_t self = getpid();
    std::vector<long> ended;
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
            if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ended.push_back(pid);
        }
        closedir(proc);
    }
    // A signal is delivered asynchronously; as on Windows, each process is waited for (up to
    // 2 s) until it has ended and its files are closed: gone, or a zombie its parent has not
    // reaped yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (const long pid : ended) {
        while (!hasEnded(pid) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::this_thread::sleep_for(settle);
}

namespace {

// Spawns the program in the directory that holds it, standard input and error on /dev/null and
// standard output on `out` (/dev/null when -1), in a session of its own when `detached`.
// Returns the child's pid or the spawn's error number.
Result<pid_t> spawnChild(std::string_view program, const std::vector<std::string>& args, int out,
                         bool detached) {
    const std::string prog(program);
    const std::string dir = pathDir(program, PathStyle::Posix);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out < 0) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (detached) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(osError("fork/exec", program, rc));
    return pid;
}

}  // namespace

Status startDetached(std::string_view program, const std::vector<std::string>& args) {
    const auto pid = spawnChild(program, args, -1, true);
    if (!pid) return std::unexpected(pid.error());
    // Nobody waits for the child; a thread reaps it so that it leaves no zombie behind.
    std::thread([pid = *pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
}

Result<std::string> runForOutput(std::string_view program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, std::size_t limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(osError("pipe", program, errno));
    const auto spawned = spawnChild(program, args, fds[1], false);
    ::close(fds[1]);
    if (!spawned) {
        ::close(fds[0]);
        return std::unexpected(spawned.error());
    }
    const pid_t pid = *spawned;
    // Not blocking: a descendant that kept the pipe open cannot hold the final read.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string output;
    const auto keep = [&output, limit](const char* bytes, ssize_t n) {
        output.append(bytes, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                   limit - std::min(limit, output.size())));
    };
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    int status = 0;
    for (bool open = true; !ended;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 10))) > 0) {
                char buf[4096];
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n > 0) {
                    keep(buf, n);
                    continue;
                }
                if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // What it wrote before its end is read first: the pipe is read to its end once more.
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (ended && open) {
            for (;;) {
                char buf[4096];
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                keep(buf, n);
            }
        }
    }
    ::close(fds[0]);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::unexpected(makeError(strfmt("the program did not end within %lld ms",
                                                static_cast<long long>(timeout.count())),
                                         ErrorKind::Timeout));
    }
    return output;
}

void attachParentConsole() {}

}  // namespace kestrova
