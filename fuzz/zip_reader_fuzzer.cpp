// Opens the input as a zip archive and reads every member to its end.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "harness_file.h"
#include "archive/member_path.h"
#include "archive/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace kestrova;
    static const std::string path = fuzz::inputPath(".zip");
    static const bool cleanup = [] {
        // The handler can use path without capturing it because path is static. It was also
        // constructed before this registration, so it is destroyed only after the handler has run.
        std::atexit([] { unlink(path.c_str()); });
        return true;
    }();
    (void)cleanup;
    fuzz::writeInput(path, data, size);

    auto archive = openZip(path);
    if (!archive) return 0;
    std::vector<char> buf(64 * 1024);
    // Counts across the members, not per member: once 64 MiB have been read, later members are
    // still opened but no longer read.
    std::int64_t total = 0;
    for (const ZipMember& m : archive->members) {
        (void)isUnsafeMemberName(m.name);
        (void)zipMemberMode(m.versionMadeBy, m.externalAttrs, m.name);
        if (m.isDir()) continue;
        auto stream = openZipMember(*archive, m);
        if (!stream) continue;
        std::uint64_t got = 0;
        while (total < fuzz::kMaxOutputPerRun) {
            auto n = stream->read(buf);
            // A read error or the output limit leaves the loop without the size check, which holds
            // only for a clean end.
            if (!n) break;
            // A member that ends cleanly has exactly its recorded size.
            if (*n == 0) {
                if (got != m.uncompressedSize) std::abort();
                break;
            }
            if (*n > buf.size()) std::abort();
            got += *n;
            total += static_cast<std::int64_t>(*n);
        }
    }
    return 0;
}
