#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrova::test {

// What the argdump helper wrote: pid, cwd, its standard streams and its arguments in order.
struct ArgDump {
    std::map<std::string, std::string> fields;
    std::vector<std::string> args;
};

// Copies the argdump helper into `dir` under `name` and returns its path.
std::string installArgDump(const std::string& dir, const std::string& name);

// Waits up to `limit` for argdump.txt in `dir` and reads it.
bool waitForArgDump(const std::string& dir, ArgDump& out,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// How the argdump helper describes a standard stream on the null device: device and inode of
// /dev/null on posix; on Windows the file type, console or not, and the object name of NUL.
std::string nullDeviceStream();

// True while a process with the pid exists (and is not a zombie).
bool processAlive(long pid);

}  // namespace kestrova::test

namespace kestrova::test {
void endProcessForTest(long pid);
}
