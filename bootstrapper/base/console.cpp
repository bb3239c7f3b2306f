/*
 * Passes console text to standard output under one lock, then to an optional second reader kept in
 * an atomic pointer.
 */
#include "base/console.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "base/console_platform.h"
#include "base/strfmt.h"

namespace kestrova {

namespace {
// Built on first use, so static initialisers elsewhere may already write.
std::mutex& consoleMutex() {
    static std::mutex mu;
    return mu;
}
constinit std::atomic<ConsoleTee> gTee{nullptr};
}  // namespace

void consoleWrite(std::string_view utf8) {
    {
        std::lock_guard lock(consoleMutex());
        writeStdout(utf8);
    }
    // Loaded once, so a null stored meanwhile by another thread cannot come between the test and
    // the call.
    if (const ConsoleTee tee = gTee.load(std::memory_order_acquire)) tee(utf8);
}

void setConsoleTee(ConsoleTee tee) {
    gTee.store(tee, std::memory_order_release);
}

void consolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vstrfmt(format, args);
    va_end(args);
    consoleWrite(text);
}

}  // namespace kestrova
