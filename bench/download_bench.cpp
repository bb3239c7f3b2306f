// Runs one operation of the download engine for the benchmark script, which measures the
// process from outside (wall time, CPU time, peak memory):
//   kestrova_bench download URL DEST [CA]  as the program downloads: in ranges when the server
//                                          offers them, else one stream; CA is trusted too
//   kestrova_bench sha FILE                SHA-256 of a file, printed
#include <cstdio>
#include <string>
#include <string_view>

#include "download/download.h"
#include "files/sha.h"
#include "net/http_client.h"

namespace {

void trustCa(int argc, char** argv, int index) {
    if (argc <= index) return;
    kestrova::HttpClientSettings settings = kestrova::httpClientSettings();
    settings.extraCaFile = argv[index];
    kestrova::setHttpClientSettings(settings);
}

int usage() {
    std::fprintf(stderr,
                 "usage: kestrova_bench download URL DEST [CA]\n"
                 "       kestrova_bench sha FILE\n");
    return 2;
}

int fail(const kestrova::Error& error) {
    std::fprintf(stderr, "kestrova_bench: %s\n", error.message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view mode = argv[1];
    if (mode == "sha") {
        auto digest = kestrova::calculateSHA256(argv[2]);
        if (!digest) return fail(digest.error());
        std::printf("%s\n", digest->c_str());
        return 0;
    }
    if (mode == "download" && argc >= 4) {
        trustCa(argc, argv, 4);
        auto st = kestrova::downloadFileWithProgress(argv[2], argv[3], "bench");
        return st ? 0 : fail(st.error());
    }
    return usage();
}
