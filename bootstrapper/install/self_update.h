#pragma once
// The bootstrapper's copy of itself in the data directory, and its self-update. Neither
// reports an error: a failure leaves the running build as it is.
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct SplashUI;

void ensureBootstrapperInstalled(std::string_view dataDir);

// When a newer build is published: downloads and verifies it, swaps it in, closes the splash,
// starts it with `args` (this process's arguments after the program name) and ends the process.
void ensureBootstrapperSelfUpdate(std::string_view dataDir, SplashUI* splash,
                                  const std::vector<std::string>& args);

}  // namespace kestrova
