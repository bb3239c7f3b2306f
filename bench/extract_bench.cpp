// Runs one extraction through the bootstrapper's own code:
//   extract_bench zip|targz ARCHIVE DEST
// and prints the wall time. Peak memory is measured from outside (/usr/bin/time).
#include <chrono>
#include <cstdio>
#include <string_view>

#include "install/extract.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: extract_bench zip|targz ARCHIVE DEST\n");
        return 2;
    }
    const std::string_view kind = argv[1];
    const auto start = std::chrono::steady_clock::now();
    kestrova::Status st = kind == "zip" ? kestrova::extractZip(argv[2], argv[3])
                                        : kestrova::extractTarGz(argv[2], argv[3]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!st) {
        std::fprintf(stderr, "extract_bench: %s\n", st.error().message.c_str());
        return 1;
    }
    std::printf("%.3f\n", took.count());
    return 0;
}
