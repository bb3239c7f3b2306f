#include <windows.h>

#include "base/wide_windows.h"
#include "link_support.h"

namespace kestrova::test {

bool makeSymlink(const std::string& target, const std::string& link, bool directory) {
    const auto wtarget = toWide(target);
    const auto wlink = toWide(link);
    if (!wtarget || !wlink) return false;
    // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (developer mode); older systems refuse the
    // flag, so the call is repeated without it.
    const DWORD flags = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    if (!CreateSymbolicLinkW(wlink->c_str(), wtarget->c_str(), flags | 0x2) &&
        !CreateSymbolicLinkW(wlink->c_str(), wtarget->c_str(), flags)) {
        return false;
    }
    // Wine 8 reports success and makes nothing.
    const DWORD attrs = GetFileAttributesW(wlink->c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeHardLink(const std::string& target, const std::string& link) {
    const auto wtarget = toWide(target);
    const auto wlink = toWide(link);
    return wtarget && wlink && CreateHardLinkW(wlink->c_str(), wtarget->c_str(), nullptr);
}

}  // namespace kestrova::test
