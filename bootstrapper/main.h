#pragma once
// The entry point's logic: the version query or the run sequence.
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// True when the first argument is exactly "--version", "-v" or "version".
bool isVersionQuery(const std::vector<std::string>& args);

// The version line, "Kestrova Bootstrapper v<Version> (built <BuildTime>)\n".
std::string versionLine();

// The four banner lines.
std::string consoleBanner();

// The run log's header lines after its first: version and build time, the system, the data
// directory, the proxy the update check takes and the base address (run_log_header.cpp).
std::vector<std::string> runLogHeader(std::string_view dataDir);

// Runs the program with its arguments (the program name excluded) and returns the exit
// status, which is always 0. Every way out of a normal run closes the splash first.
int runBootstrapper(const std::vector<std::string>& args);

}  // namespace kestrova
