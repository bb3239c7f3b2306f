// Starts the distribution test server for this test process (see net_support.h).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net_support.h"
#include "test_support.h"

namespace kestrova::test {

namespace {

pid_t gServerPid = 0;

void stopServer() {
    if (gServerPid > 0) {
        kill(gServerPid, SIGTERM);
        int status = 0;
        waitpid(gServerPid, &status, 0);
        gServerPid = 0;
    }
}

}  // namespace

std::string startDistServer() {
    // Lives as long as the process: removed by the server's own directory cleanup below.
    static TempDir dir;
    std::string script = std::string(KESTROVA_TEST_SOURCE_DIR) + "/tools/distserver/distserver.py";
    std::string state = dir.join("state.json");
    std::string parent = std::to_string(getpid());
    std::vector<std::string> args = {"python3",      script,    "--root",    dir.join("root"),
                                     "--cdn-port",   "0",       "--tls-dir", dir.join("tls"),
                                     "--tinyproxy",  "--nginx", "--state",   state,
                                     "--parent-pid", parent};
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execvp("python3", argv.data());
        _exit(127);
    }
    if (pid < 0) return "";
    gServerPid = pid;
    std::atexit(stopServer);
    for (int i = 0; i < 600; ++i) {
        if (std::filesystem::exists(state)) return state;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            gServerPid = 0;
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

bool wineWinHttp() {
    return false;
}

std::chrono::milliseconds cancelledReadBound(std::chrono::milliseconds) {
    // Under the client's own one-second safety poll: a wake-up that does not come is seen.
    return std::chrono::milliseconds(500);
}

void trustCaPlatform(const TestNet& net, HttpClientSettings& settings) {
    settings.extraCaFile = net.caFile;
}

std::string nativeFromServerPath(const std::string& path) {
    return path;
}

}  // namespace kestrova::test
