#pragma once
// The archive readers open files by path: each input is written to one private temporary
// file, rewritten in place for every run.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrova::fuzz {

inline const std::string& inputPath(const char* suffix) {
    static const std::string path = [&] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-fuzz-" +
               std::to_string(getpid()) + suffix;
    }();
    return path;
}

inline void writeInput(const std::string& path, const std::uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// Stops one run from reading a bomb's gigabytes; the readers' checks come before that.
inline constexpr std::int64_t kMaxOutputPerRun = 64 << 20;

}  // namespace kestrova::fuzz
