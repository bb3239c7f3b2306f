#pragma once
// The archives under tests/fixtures/archive, made by make_fixtures.py there, and what their
// bundle/ tree holds.
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/strfmt.h"

namespace kestrova::test {

// Under Wine the Linux source path is reached through drive Z:.
inline std::string fixturePath(std::string_view name) {
    std::string dir = KESTROVA_TEST_SOURCE_DIR "/tests/fixtures/archive/";
    if (nativePathStyle() == PathStyle::Windows && dir.starts_with("/")) dir = "Z:" + dir;
    return dir + std::string(name);
}

inline std::string asarText() {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += strfmt("asar line %d\n", i);
    return s;
}

inline const std::string kLongPath =
    "long/" + std::string(60, 'd') + "/" + std::string(70, 'n') + ".txt";

struct BundleFile {
    std::string path;  // below bundle/
    std::string content;
    unsigned mode;
};

inline std::vector<BundleFile> bundleFiles() {
    return {{"kestrova.exe", "MZ launcher\n", 0755},
            {"resources/app.asar", asarText(), 0644},
            {"readonly.txt", "read only\n", 0444},
            {"empty.txt", "", 0644},
            {kLongPath, "long name\n", 0644}};
}

}  // namespace kestrova::test
