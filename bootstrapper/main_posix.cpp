/*
 * Hands the arguments after the program name to runBootstrapper, its result to endProcess.
 */
#include <string>
#include <vector>

#include "base/platform.h"
#include "main.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    kestrova::endProcess(kestrova::runBootstrapper(args));
}
