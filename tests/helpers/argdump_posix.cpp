// Test helper: writes its pid, working directory, standard streams and arguments to "argdump.txt"
// beside itself, one per line, then sleeps when its first argument is "sleep". The record is
// written under another name and renamed, so a reader never sees half of it. A copy that
// carries a version answer (version_answer.h) answers "--version" instead, as a bootstrapper
// build does, and records nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "version_answer.h"

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    if (argc > 1 && std::string(argv[1]) == "--version") {
        std::ifstream in(self, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        if (const std::string answer = kestrova::test::versionAnswerOf(content); !answer.empty()) {
            if (answer == "hang") std::this_thread::sleep_for(std::chrono::seconds(60));
            std::cout << kestrova::test::versionLineFor(answer) << std::flush;
            return 0;
        }
    }
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return 1;
    {
        std::ofstream out(dir + "/argdump.txt.part");
        out << "pid=" << getpid() << "\ncwd=" << cwd << "\n";
        // Device and inode of each standard stream, "closed" for none.
        const char* names[] = {"stdin", "stdout", "stderr"};
        for (int fd = 0; fd < 3; ++fd) {
            struct stat st;
            out << names[fd] << "=";
            if (fstat(fd, &st) == 0) {
                out << st.st_dev << ":" << st.st_ino << "\n";
            } else {
                out << "closed\n";
            }
        }
        for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    }
    std::rename((dir + "/argdump.txt.part").c_str(), (dir + "/argdump.txt").c_str());
    if (argc > 1 && std::string(argv[1]) == "sleep")
        std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}
