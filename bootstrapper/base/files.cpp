#include "base/files.h"

#include <filesystem>
#include <system_error>

#include "base/platform.h"

namespace kestrova {

namespace fs = std::filesystem;

bool fileExists(std::string_view path) {
    std::error_code ec;
    const fs::file_status st = fs::status(fsPath(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

Status makeDirectories(std::string_view path) {
    std::error_code ec;
    const fs::path p = fsPath(path);
    fs::create_directories(p, ec);
    // create_directories reports success for an existing directory only; a file in the way
    // fails here.
    if (ec) return std::unexpected(osError("mkdir", path, ec));
    if (!fs::is_directory(p, ec)) {
        return std::unexpected(
            osError("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
    }
    return {};
}

}  // namespace kestrova
