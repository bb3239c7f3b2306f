#pragma once
// Process control: ending running launchers, the detached start, and the console attachment
// of the version query.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova {

// Quotes one argument by the rules CommandLineToArgvW and the C runtime read back: unchanged
// unless it is empty or holds a blank, tab or double quote.
std::string quoteWindowsArg(std::string_view arg);

// The program's path (in double quotes when it holds a blank or tab) and its quoted arguments.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

// The image name that killRunningLauncher ends.
inline constexpr std::string_view kLauncherImageName = "kestrova.exe";

// How long killRunningLauncher pauses once it has ended them, so that the system lets go of
// their files.
inline constexpr std::chrono::milliseconds kLauncherSettle{300};

// Ends every process named "kestrova.exe" (letter case ignored) except the caller, forcibly,
// waits until they have ended (up to 2 s), then pauses `settle` (tests shorten it). Never
// fails: whatever survives is met later as a locked file.
void killRunningLauncher(std::chrono::milliseconds settle = kLauncherSettle);

// Starts the program detached from this process (its own process group, no console), in the
// directory that holds it, with standard streams on the null device; waits for nothing.
Status startDetached(std::string_view program, const std::vector<std::string>& args);

// Runs the program with `args` in the directory that holds it, standard input and error on the
// null device, and returns what it wrote to standard output (the first `limit` bytes) once it
// has ended. An error when it cannot be started or has not ended within `timeout`; then it is
// ended forcibly, and waited for, so that its file is free again.
Result<std::string> runForOutput(std::string_view program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, std::size_t limit);

// Attaches to the parent's console, if it has one; the version line then reaches it.
void attachParentConsole();

}  // namespace kestrova
