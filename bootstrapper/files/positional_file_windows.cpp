#include <windows.h>

#include <algorithm>

#include "base/handle_windows.h"
#include "base/platform.h"
#include "base/wide_windows.h"
#include "files/positional_file.h"

namespace kestrova {

struct PositionalFileHandle {
    UniqueHandle h;
};

Result<PositionalFile> openPositionalFile(std::string_view path) {
    const auto wide = toWidePath(path);
    if (!wide) return std::unexpected(osError("open", path, ERROR_INVALID_NAME));
    // Others may keep reading, writing or renaming the file while we read it.
    UniqueHandle h(CreateFileW(wide->c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(osError("open", path, GetLastError()));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size))
        return std::unexpected(osError("stat", path, GetLastError()));
    auto handle = std::make_shared<PositionalFileHandle>();
    handle->h = std::move(h);
    return PositionalFile{std::move(handle), std::string(path), size.QuadPart};
}

Result<size_t> readAt(const PositionalFile& file, std::int64_t offset, std::span<char> buf) {
    // A synchronous handle with an OVERLAPPED offset reads at that offset and blocks; the
    // shared file pointer moves too, but nothing here uses it.
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file.handle->h.get(), buf.data(), want, &got, &ov)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(osError("read", file.path, err));
    }
    return static_cast<size_t>(got);
}

}  // namespace kestrova
