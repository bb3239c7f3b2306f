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

// The file with holes of the tree_*.tar.gz fixtures: 30 stretches of 4 KiB, one every 64 KiB
// from 8 KiB on, letters A, B, C...; zeros elsewhere, to the end.
inline std::string holesContent() {
    std::string s(30 * 65536 + 5000, '\0');
    for (int i = 0; i < 30; ++i) {
        s.replace(static_cast<size_t>(i) * 65536 + 8192, 4096, 4096,
                  static_cast<char>('A' + i % 26));
    }
    return s;
}

// The tree of the tree_*.tar.gz fixtures (packed from inside it, "./" first): two pairs of hard
// links and the file with holes.
inline std::vector<BundleFile> treeFiles() {
    std::string asar;
    for (int i = 0; i < 100; ++i) asar += "asar\n";
    return {
        {"app.asar.copy", asar, 0644},       {"empty.txt", "", 0644},
        {"holes.bin", holesContent(), 0644}, {"kestrova.exe", "MZ launcher\n", 0755},
        {"resources/app.asar", asar, 0644},  {"resources/kestrova2.exe", "MZ launcher\n", 0755}};
}

}  // namespace kestrova::test
