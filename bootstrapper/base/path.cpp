/*
 * Works on paths as text, without asking the file system, in Windows or POSIX style as the caller
 * chooses. volumeNameLength splits off a drive or UNC share, and the other functions treat what
 * follows it. cleanPath is the common normaliser: joinPath and pathDir pass their text through it,
 * and extendedLengthPath relies on it because Windows does not normalise a path that starts with
 * "\\?\".
 */
#include "base/path.h"

#include <string>
#include <vector>

namespace kestrova {

char pathSeparator(PathStyle style) {
    return style == PathStyle::Windows ? '\\' : '/';
}

// In POSIX style a backslash is an ordinary character of a name.
bool isPathSeparator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

static bool isDriveLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Gives 2 for "C:\x", 12 for "\\host\share\x" and 0 where there is no volume. The test for '.'
// keeps "\\.\" device paths from passing as a host.
size_t volumeNameLength(std::string_view path, PathStyle style) {
    if (style != PathStyle::Windows) return 0;
    if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
    // UNC: \\host\share, both parts non-empty.
    if (path.size() >= 5 && isPathSeparator(path[0], style) && isPathSeparator(path[1], style) &&
        !isPathSeparator(path[2], style) && path[2] != '.') {
        size_t i = 3;
        while (i < path.size() && !isPathSeparator(path[i], style)) ++i;
        if (i + 1 < path.size() && !isPathSeparator(path[i + 1], style)) {
            ++i;
            while (i < path.size() && !isPathSeparator(path[i], style)) ++i;
            return i;
        }
    }
    return 0;
}

static std::string toStyle(std::string s, PathStyle style) {
    if (style == PathStyle::Windows) {
        for (char& c : s) {
            if (c == '/') c = '\\';
        }
    }
    return s;
}

std::string cleanPath(std::string_view path, PathStyle style) {
    const char sep = pathSeparator(style);
    const size_t volLen = volumeNameLength(path, style);
    const std::string_view vol = path.substr(0, volLen);
    const std::string_view rest = path.substr(volLen);
    if (rest.empty()) {
        // A bare share is complete as it stands, while "C:" becomes "C:.", the current directory
        // of that drive, and an empty path becomes ".".
        if (volLen > 1 && isPathSeparator(path[0], style)) return toStyle(std::string(path), style);
        return toStyle(std::string(path) + ".", style);
    }
    const bool rooted = isPathSeparator(rest[0], style);
    // These views point into the caller's text; nothing is copied until the result is put
    // together.
    std::vector<std::string_view> elems;
    size_t fixedDotDots = 0;  // leading ".." elements of a relative path, which stay
    for (size_t i = 0; i < rest.size();) {
        while (i < rest.size() && isPathSeparator(rest[i], style)) ++i;
        size_t j = i;
        while (j < rest.size() && !isPathSeparator(rest[j], style)) ++j;
        const std::string_view e = rest.substr(i, j - i);
        i = j;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // In "a/../../b" the first ".." removes "a", the second finds nothing to remove and is
            // kept, giving "../b". Under a root it is dropped: "/../a" gives "/a".
            if (elems.size() > fixedDotDots) {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);
                ++fixedDotDots;
            }
            continue;
        }
        elems.push_back(e);
    }
    std::string out(vol);
    if (rooted) out += sep;
    for (size_t k = 0; k < elems.size(); ++k) {
        if (k) out += sep;
        out += elems[k];
    }
    // Everything cancelled out, as in "a/..", which gives ".".
    if (out.size() == vol.size()) out += '.';
    return toStyle(std::move(out), style);
}

std::string joinPath(std::initializer_list<std::string_view> parts, PathStyle style) {
    std::string joined;
    bool any = false;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        // A part may end in a separator itself: "a/" and "b" make "a//b", which cleanPath turns
        // into "a/b".
        if (any) joined += pathSeparator(style);
        joined += p;
        any = true;
    }
    // cleanPath would turn the empty text into ".", so this case returns early.
    if (!any) return {};
    return cleanPath(joined, style);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
    if (style == PathStyle::Posix) return !path.empty() && path[0] == '/';
    const size_t vol = volumeNameLength(path, style);
    if (vol > 2) return true;  // UNC
    // "C:x" depends on the drive's current directory and "\x" on the current drive, so neither is
    // absolute.
    return path.size() > vol && isPathSeparator(path[vol], style) && vol == 2;
}

std::string pathBase(std::string_view path, PathStyle style) {
    if (path.empty()) return ".";
    while (path.size() > 1 && isPathSeparator(path.back(), style)) path.remove_suffix(1);
    path.remove_prefix(volumeNameLength(path, style));
    size_t i = path.size();
    while (i > 0 && !isPathSeparator(path[i - 1], style)) --i;
    path.remove_prefix(i);
    // Nothing but a root or a volume was there: "/" gives "/" and "C:\" gives "\".
    if (path.empty()) return std::string(1, pathSeparator(style));
    return std::string(path);
}

std::string pathDir(std::string_view path, PathStyle style) {
    const size_t vol = volumeNameLength(path, style);
    // The last separator stays in the slice, so "/a" gives "/" and not ".". A trailing one counts
    // too: "a/b/" gives "a/b".
    size_t i = path.size();
    while (i > vol && !isPathSeparator(path[i - 1], style)) --i;
    std::string dir = cleanPath(path.substr(vol, i - vol), style);
    // A bare share is its own parent, which lets a climb through the parents end there.
    if (dir == "." && vol > 2) return toStyle(std::string(path.substr(0, vol)), style);
    return toStyle(std::string(path.substr(0, vol)), style) + dir;
}

namespace {

bool isDevicePath(std::string_view path) {
    const auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 4 && sep(path[0]) && sep(path[1]) && (path[2] == '?' || path[2] == '.') &&
        sep(path[3])) {
        return true;
    }
    return path.starts_with("\\??\\");
}

// Win32 drops trailing dots and blanks of the last element, and one trailing dot of the others.
std::string trimElementsLikeWin32(std::string_view rooted) {
    std::vector<std::string_view> elems;
    // Starts behind the leading separator. Searching for '\' alone is enough since cleanPath has
    // already replaced each '/'. An empty text skips the loop and comes out as "\".
    for (size_t i = 1; i <= rooted.size();) {
        size_t j = rooted.find('\\', i);
        if (j == std::string_view::npos) j = rooted.size();
        if (j > i) elems.push_back(rooted.substr(i, j - i));
        i = j + 1;
    }
    std::string out;
    for (size_t k = 0; k < elems.size(); ++k) {
        std::string_view e = elems[k];
        // "\a.\b. ." becomes "\a\b", while an inner "a.." keeps both dots.
        if (k + 1 == elems.size()) {
            while (!e.empty() && (e.back() == '.' || e.back() == ' ')) e.remove_suffix(1);
        } else if (e.size() >= 2 && e.back() == '.' && e[e.size() - 2] != '.') {
            e.remove_suffix(1);
        }
        // A last element of dots and blanks alone vanishes: "\a\..." gives "\a".
        if (e.empty()) continue;
        out += '\\';
        out += e;
    }
    return out.empty() ? std::string("\\") : out;
}

}  // namespace

std::string extendedLengthPath(std::string_view path) {
    constexpr PathStyle w = PathStyle::Windows;
    // Results of this function start with "\\?\" and so pass through unchanged when given again. A
    // relative path is left alone because the extended form needs an absolute one.
    if (isDevicePath(path) || !isAbsolutePath(path, w)) return std::string(path);
    const std::string clean = cleanPath(path, w);
    const size_t vol = volumeNameLength(clean, w);
    const std::string rest = trimElementsLikeWin32(std::string_view(clean).substr(vol));
    // "C:/a/../b." is cleaned to "C:\b.", trimmed to "\b" behind the drive, and becomes
    // "\\?\C:\b". For "\\host\share\x" vol is 12, so ten characters, "host\share", follow the UNC
    // prefix below.
    if (vol == 2) return "\\\\?\\" + clean.substr(0, 2) + rest;
    // "\\host\share" loses its two leading separators to "\\?\UNC\".
    return "\\\\?\\UNC\\" + clean.substr(2, vol - 2) + rest;
}

}  // namespace kestrova
