#pragma once
// Lexical path handling. The program's paths are Windows paths; the native build runs the
// same logic with '/' so that it works on Linux files. Both styles are tested everywhere.
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrova {

enum class PathStyle { Windows, Posix };

// The style of the platform the program was built for.
PathStyle nativePathStyle();
char pathSeparator(PathStyle style);

// Length of a leading volume name: "C:" or "\\host\share" on Windows, nothing on posix.
size_t volumeNameLength(std::string_view path, PathStyle style);

// Removes doubled separators and "." elements and resolves ".." against the element before
// it; ".." above a root is dropped, above a relative start kept. Windows style also turns
// '/' into '\'. An empty result is ".".
std::string cleanPath(std::string_view path, PathStyle style);
inline std::string cleanPath(std::string_view path) {
    return cleanPath(path, nativePathStyle());
}

// Joins the non-empty elements with one separator and cleans the result; "" when all are
// empty.
std::string joinPath(std::initializer_list<std::string_view> parts, PathStyle style);
inline std::string joinPath(std::initializer_list<std::string_view> parts) {
    return joinPath(parts, nativePathStyle());
}

bool isPathSeparator(char c, PathStyle style);
bool isAbsolutePath(std::string_view path, PathStyle style);

// The last element (after trailing separators are dropped), and everything before it, cleaned.
std::string pathBase(std::string_view path, PathStyle style);
inline std::string pathBase(std::string_view path) {
    return pathBase(path, nativePathStyle());
}
std::string pathDir(std::string_view path, PathStyle style);
inline std::string pathDir(std::string_view path) {
    return pathDir(path, nativePathStyle());
}

// The form in which the Windows file layer hands a path to Win32: an absolute drive path
// "C:\a" becomes "\\?\C:\a" and a UNC path "\\host\share\a" becomes "\\?\UNC\host\share\a",
// so that no MAX_PATH limit applies. That form skips Win32's own normalisation, so the path is
// first cleaned the way Win32 would: '/' turned into '\', doubled separators, "." and ".."
// resolved, trailing dots and blanks of the last element dropped and a single trailing dot of
// the others. Device paths ("\\?\", "\\.\", "\??\") are returned unchanged, and so are
// relative ones ("a\b", "\a", "C:a"), which depend on a current directory that only Win32
// knows; the program's own paths are absolute.
std::string extendedLengthPath(std::string_view path);

}  // namespace kestrova
