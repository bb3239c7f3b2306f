// Runs one extraction through the bootstrapper's own code:
//   extract_bench zip|targz ARCHIVE DEST
// or walks a tar.gz's headers only, as extractTarGz's disk-space check does before it writes:
//   extract_bench targz-headers ARCHIVE
// and prints the wall time. Peak memory is measured from outside (/usr/bin/time).
#include <chrono>
#include <cstdio>
#include <string_view>

#include "install/extract.h"
#include "install/tar_reader.h"

namespace {

kestrova::Status walkHeaders(std::string_view path) {
    auto reader = kestrova::openTarGz(path);
    if (!reader) return std::unexpected(reader.error());
    for (;;) {
        auto next = reader->next();
        if (!next) return std::unexpected(next.error());
        if (!*next) return {};
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view kind = argc > 1 ? argv[1] : "";
    if (!(argc == 4 && (kind == "zip" || kind == "targz")) &&
        !(argc == 3 && kind == "targz-headers")) {
        std::fprintf(stderr,
                     "usage: extract_bench zip|targz ARCHIVE DEST\n"
                     "       extract_bench targz-headers ARCHIVE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    kestrova::Status st = kind == "zip"     ? kestrova::extractZip(argv[2], argv[3])
                          : kind == "targz" ? kestrova::extractTarGz(argv[2], argv[3])
                                            : walkHeaders(argv[2]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!st) {
        std::fprintf(stderr, "extract_bench: %s\n", st.error().message.c_str());
        return 1;
    }
    std::printf("%.3f\n", took.count());
    return 0;
}
