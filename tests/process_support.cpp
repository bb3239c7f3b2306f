#include "process_support.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/platform.h"

namespace kestrova::test {

namespace fs = std::filesystem;

std::string installArgDump(const std::string& dir, const std::string& name) {
    const std::string src = joinPath({gHelpersDir, helperExecutableName("argdump")});
    const std::string dst = joinPath({dir, name});
    fs::create_directories(fsPath(dir));
    fs::copy_file(fsPath(src), fsPath(dst), fs::copy_options::overwrite_existing);
    fs::permissions(fsPath(dst), fs::perms::owner_all, fs::perm_options::add);
    return dst;
}

bool waitForArgDump(const std::string& dir, ArgDump& out, std::chrono::milliseconds limit) {
    const std::string file = joinPath({dir, "argdump.txt"});
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(fsPath(file))) {
            std::istringstream in(readFile(file));
            for (std::string line; std::getline(in, line);) {
                const size_t eq = line.find('=');
                if (eq == std::string::npos) continue;
                const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
                if (key == "arg") {
                    out.args.push_back(value);
                } else {
                    out.fields[key] = value;
                }
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace kestrova::test
