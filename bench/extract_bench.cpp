// Runs one extraction through the bootstrapper's own code:
//   extract_bench zip|targz ARCHIVE DEST
// or walks a tar.gz's headers only, as extractTarGz's disk-space check does before it writes:
//   extract_bench targz-headers ARCHIVE
// and prints the wall time. Peak memory is measured from outside (/usr/bin/time).
//
// Or runs a whole install of the core into the data directory DATA, as the launcher does:
//   extract_bench install-staged zip|targz ARCHIVE DATA
// unpacks into the staging directory, then lists, commits and applies it (with the three
// markers and the list of installed files); and
//   extract_bench install-direct zip|targz ARCHIVE DATA
// unpacks straight into DATA/core and writes the markers in place, as installs did before
// staging. Both print the wall time of each phase and the total ("phase=seconds ...").
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "files/file_io.h"
#include "install/extract.h"
#include "install/staged_install.h"
#include "archive/tar_reader.h"
#include "workdir/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;

kestrova::Status walkHeaders(std::string_view path) {
    auto reader = kestrova::openTarGz(path);
    if (!reader) return std::unexpected(reader.error());
    for (;;) {
        auto next = reader->next();
        if (!next) return std::unexpected(next.error());
        if (!*next) return {};
    }
}

kestrova::Status extract(std::string_view kind, std::string_view archive, std::string_view dest) {
    return kind == "zip" ? kestrova::extractZip(archive, dest)
                         : kestrova::extractTarGz(archive, dest);
}

// Marker contents of the size the launcher writes: a version and two SHA-256 digests.
const std::vector<std::pair<std::string, std::string>>& markers() {
    static const std::vector<std::pair<std::string, std::string>> m{
        {std::string(kestrova::kCoreVersionFile), "2.0.0"},
        {std::string(kestrova::kCoreHashFile), std::string(64, 'a')},
        {std::string(kestrova::kAsarHashFile), std::string(64, 'b')},
    };
    return m;
}

// Wall time of each phase, printed on one line at the end.
class Phases {
  public:
    void done(const char* name) {
        const auto now = Clock::now();
        line_ += std::string(line_.empty() ? "" : " ") + name + "=" + seconds(now - last_);
        last_ = now;
    }
    void print() const {
        std::printf("%s total=%s\n", line_.c_str(), seconds(Clock::now() - start_).c_str());
    }

  private:
    static std::string seconds(Clock::duration d) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.4f", std::chrono::duration<double>(d).count());
        return buf;
    }
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_ = start_;
    std::string line_;
};

// What an install did before staging: the files unpacked over "core", the markers written in
// place without a flush.
kestrova::Status installDirect(std::string_view kind, std::string_view archive,
                               std::string_view dataDir) {
    Phases phases;
    const std::string core = kestrova::getCoreDir(dataDir);
    if (kestrova::Status made = kestrova::makeDirectories(core); !made) return made;
    if (kestrova::Status st = extract(kind, archive, core); !st) return st;
    phases.done("extract");
    for (const auto& [name, value] : markers()) {
        auto file = kestrova::openFile(kestrova::joinPath({dataDir, name}),
                                       kestrova::OpenMode::WriteTruncate, 0644);
        if (!file) return std::unexpected(file.error());
        if (kestrova::Status st = file->write(value); !st) return st;
        if (kestrova::Status st = file->close(); !st) return st;
    }
    phases.done("markers");
    phases.print();
    return {};
}

// The launcher's staged install, step by step through the same public functions.
kestrova::Status installStaged(std::string_view kind, std::string_view archive,
                               std::string_view dataDir) {
    Phases phases;
    if (kestrova::Status st = kestrova::beginStaging(dataDir); !st) return st;
    phases.done("begin");
    if (kestrova::Status st = extract(kind, archive, kestrova::stagedFilesDir(dataDir)); !st) {
        return st;
    }
    phases.done("extract");
    auto install = kestrova::planStagedInstall(dataDir, markers());
    if (!install) return std::unexpected(install.error());
    phases.done("list");
    if (kestrova::Status st = kestrova::commitStaging(dataDir, *install); !st) return st;
    phases.done("commit");
    if (kestrova::Status st = kestrova::applyStaging(dataDir); !st) return st;
    phases.done("apply");
    phases.print();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view kind = argc > 1 ? argv[1] : "";
    const std::string_view format = argc > 2 ? argv[2] : "";
    const bool install = (kind == "install-staged" || kind == "install-direct") && argc == 5 &&
                         (format == "zip" || format == "targz");
    if (!(argc == 4 && (kind == "zip" || kind == "targz")) &&
        !(argc == 3 && kind == "targz-headers") && !install) {
        std::fprintf(stderr,
                     "usage: extract_bench zip|targz ARCHIVE DEST\n"
                     "       extract_bench targz-headers ARCHIVE\n"
                     "       extract_bench install-staged|install-direct zip|targz ARCHIVE DATA\n");
        return 2;
    }
    const auto start = Clock::now();
    kestrova::Status st = kind == "install-staged"   ? installStaged(format, argv[3], argv[4])
                          : kind == "install-direct" ? installDirect(format, argv[3], argv[4])
                          : kind == "targz-headers"  ? walkHeaders(argv[2])
                                                     : extract(kind, argv[2], argv[3]);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!st) {
        std::fprintf(stderr, "extract_bench: %s\n", st.error().message.c_str());
        return 1;
    }
    if (!install) std::printf("%.3f\n", took.count());
    return 0;
}
