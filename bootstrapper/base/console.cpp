#include "base/console.h"

#include <cstdarg>
#include <mutex>

#include "base/console_platform.h"
#include "base/strfmt.h"

namespace kestrova {

namespace {
std::mutex& consoleMutex() {
    static std::mutex mu;
    return mu;
}
}  // namespace

void consoleWrite(std::string_view utf8) {
    std::lock_guard lock(consoleMutex());
    writeStdout(utf8);
}

void consolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vstrfmt(format, args);
    va_end(args);
    consoleWrite(text);
}

}  // namespace kestrova
