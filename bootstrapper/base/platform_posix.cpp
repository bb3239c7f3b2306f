/*
 * Implements the operating-system services with the C library and the file system library, for
 * posix systems. Paths pass through byte for byte, since the native form is narrow already.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "base/platform.h"

namespace kestrova {

PathStyle nativePathStyle() {
    return PathStyle::Posix;
}

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return v ? std::string(v) : std::string();
}

std::filesystem::path fsPath(std::string_view utf8) {
    return std::filesystem::path(utf8);
}
std::string fromFsPath(const std::filesystem::path& path) {
    return path.string();
}

std::string systemErrorText(long code) {
    return std::strerror(static_cast<int>(code));
}

ErrorKind systemErrorKind(long code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorKind::Permission;
        case ETXTBSY:
        case EBUSY:
            return ErrorKind::Locked;
        case ETIMEDOUT:
            return ErrorKind::Timeout;
        default:
            return ErrorKind::Other;
    }
}

const SystemVersion& systemVersion() {
    // The static is filled by the first caller; later calls return the same object.
    static const SystemVersion version = [] {
        SystemVersion v;
        struct utsname u {};
        if (uname(&u) != 0) return v;
        v.name = u.sysname;
        v.servicePack = u.release;
        // Reading stops at the first character that does not fit: "5.15.0-91-generic" gives 5, 15
        // and 0. Numbers not reached stay 0.
        std::sscanf(u.release, "%u.%u.%u", &v.major, &v.minor, &v.build);
        return v;
    }();
    return version;
}

std::int64_t unixNanos() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void endProcess(int status) {
    std::_Exit(status);
}

}  // namespace kestrova
