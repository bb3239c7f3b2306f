#pragma once
// Where an archive member may be written. Archives are made for Windows, so a member name is
// also judged as Windows would read it, on every platform alike.
#include <string_view>

#include "base/path.h"

namespace kestrova {

// True when `target` lies strictly inside `cleanDest`: it begins with the destination and a
// separator (byte-exact, case-sensitive).
bool targetIsContained(std::string_view cleanDest, std::string_view target, PathStyle style);

// True for a member name that Windows would read as something other than a relative path
// inside the destination: a drive letter or any colon (a colon opens an alternate data
// stream), a rooted, absolute or UNC form, ".." elements that climb out of the destination,
// an element that is a reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9,
// LPT1-9 and COM/LPT with a superscript 1-3, with or without an extension, in any case), or
// an element that ends in a dot or a blank (Windows drops those and writes elsewhere). Both
// '/' and '\' separate elements.
bool isUnsafeMemberName(std::string_view name);

// True when an element of the name is a reserved device name, as isUnsafeMemberName reads it.
bool namesReservedDevice(std::string_view name);

}  // namespace kestrova
