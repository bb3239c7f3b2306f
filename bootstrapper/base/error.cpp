/*
 * Builds error values and walks their chains of causes. Wrapping copies the cause into a shared
 * constant node, so the chain outlives the error it was made from; the walks follow these nodes
 * until a null cause.
 */
#include "base/error.h"

#include "base/strfmt.h"

namespace kestrova {

Error makeError(std::string message, ErrorKind kind, long code) {
    return Error{std::move(message), kind, code, nullptr};
}

Error wrapError(const Error& cause, const char* format, ...) {
    // "%w" is not a printf verb: swap it for a marker that printf leaves alone, format the
    // rest, then put the cause's text where the marker is.
    static constexpr std::string_view kMarker = "\x01\x02w\x02\x01";
    std::string fmt;
    for (const char* p = format; *p; ++p) {
        // Copied as a pair, so "%%w" prints a plain "%w" and its second '%' does not start a cause
        // marker.
        if (p[0] == '%' && p[1] == '%') {
            fmt += "%%";
            ++p;
        } else if (p[0] == '%' && p[1] == 'w') {
            fmt += kMarker;
            ++p;
        } else {
            fmt += *p;
        }
    }
    va_list args;
    va_start(args, format);
    std::string text = vstrfmt(fmt.c_str(), args);
    va_end(args);
    // With the cause "disk full", "save %s: %w" and "a.txt" give "save a.txt: disk full". The
    // search goes on behind the inserted text, so a marker inside the cause's own message is not
    // expanded again.
    for (size_t pos = text.find(kMarker); pos != std::string::npos;
         pos = text.find(kMarker, pos + cause.message.size())) {
        text.replace(pos, kMarker.size(), cause.message);
    }
    return Error{std::move(text), cause.kind, cause.code, std::make_shared<const Error>(cause)};
}

bool hasKind(const Error& error, ErrorKind kind) {
    for (const Error* e = &error; e; e = e->cause.get()) {
        if (e->kind == kind) return true;
    }
    return false;
}

const char* errorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other:
            return "Other";
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::Permission:
            return "Permission";
        case ErrorKind::Locked:
            return "Locked";
        case ErrorKind::Timeout:
            return "Timeout";
        case ErrorKind::Cancelled:
            return "Cancelled";
        case ErrorKind::Invalid:
            return "Invalid";
    }
    // Reached by a value outside the enumerators; with no default above, a compiler can warn of a
    // missing case.
    return "Other";
}

// The result refers to the argument or into its chain, so it must not be used after the argument
// is gone.
const Error& rootCause(const Error& error) {
    const Error* e = &error;
    while (e->cause) e = e->cause.get();
    return *e;
}

}  // namespace kestrova
