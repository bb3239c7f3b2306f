#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "process_support.h"

namespace kestrova::test {

std::string helperExecutableName(const std::string& name) {
    return name;
}

std::string nullDeviceStream() {
    struct stat st;
    if (::stat("/dev/null", &st) != 0) return "no /dev/null";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool processAlive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    // "Z" a zombie, "X" one being reaped (a detached start's reaper thread takes it at once).
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

}  // namespace kestrova::test

namespace kestrova::test {
void endProcessForTest(long pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}
}  // namespace kestrova::test
