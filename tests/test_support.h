#pragma once
// Shared pieces of the tests: a temporary directory and small file helpers.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"

namespace kestrova::test {

extern std::string gHelpersDir;

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }  // UTF-8
    std::string join(std::string_view name) const;

  private:
    std::string path_;
};

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);

// The lines of a table file shared with the publisher's tests: without the line ends (LF or
// CRLF), skipping empty lines and those that begin with "#".
std::vector<std::string> tableRows(std::string_view text);

// A source that yields `content` in one read (it must fit the caller's buffer), then the end.
inline ReadFn bytesReader(std::string content) {
    return [content = std::move(content),
            done = false](std::span<char> buf) mutable -> Result<size_t> {
        if (done) return size_t{0};
        done = true;
        std::copy(content.begin(), content.end(), buf.data());
        return content.size();
    };
}

}  // namespace kestrova::test

namespace kestrova::test {
// "name" on posix, "name.exe" on Windows.
std::string helperExecutableName(const std::string& name);
}  // namespace kestrova::test
