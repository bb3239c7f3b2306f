/*
 * Builds the error values for failed system calls: one line of text, an error kind and the number
 * of the code. The overload for raw system codes leaves text and kind to the platform's functions;
 * the other takes both from the std::error_code.
 */
#include "base/platform.h"

#include <system_error>

namespace kestrova {

Error osError(std::string_view op, std::string_view path, long code) {
    std::string text(op);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += systemErrorText(code);
    return makeError(std::move(text), systemErrorKind(code), code);
}

Error osError(std::string_view op, std::string_view path, const std::error_code& ec) {
    // The file system library reports errno values on both platforms (MinGW maps Win32 codes).
    std::string text(op);
    // An empty path drops its blank too, giving "op: text".
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += ec.message();
    ErrorKind kind = ErrorKind::Other;
    // A code that matches none of these conditions stays Other.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        kind = ErrorKind::NotFound;
    } else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        kind = ErrorKind::Permission;
    } else if (ec == std::errc::text_file_busy || ec == std::errc::device_or_resource_busy) {
        kind = ErrorKind::Locked;
    }
    return makeError(std::move(text), kind, ec.value());
}

}  // namespace kestrova
