#include "test_support.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"

namespace kestrova::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    const fs::path base = fs::temp_directory_path();
    path_ = joinPath({fromFsPath(base), "kestrova-test-" + std::to_string(unixNanos()) + "-" +
                                            std::to_string(counter.fetch_add(1))});
    fs::create_directories(fsPath(path_));
}

TempDir::~TempDir() {
    // Not remove_all: on Windows it enters junctions and directory links and empties their
    // targets, and tests put links in these directories.
    (void)removeTree(path_);
}

std::string TempDir::join(std::string_view name) const {
    return joinPath({path_, name});
}

void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> tableRows(std::string_view text) {
    std::vector<std::string> rows;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty() && !line.starts_with('#')) rows.emplace_back(line);
    }
    return rows;
}

}  // namespace kestrova::test
