// Test helper: writes its pid, working directory and arguments to "argdump.txt" beside itself,
// one per line, then sleeps when its first argument is "sleep".
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return 1;
    {
        std::ofstream out(dir + "/argdump.txt.part");
        out << "pid=" << getpid() << "\ncwd=" << cwd << "\nstdout=" << (isatty(1) ? "tty" : "other")
            << "\n";
        for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    }
    std::rename((dir + "/argdump.txt.part").c_str(), (dir + "/argdump.txt").c_str());
    if (argc > 1 && std::string(argv[1]) == "sleep")
        std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}
