#pragma once
// Error values: a message, an optional wrapped cause, and a kind that callers may test.
// Nothing throws across subsystems; operations return Result<T> or Status.
#include <cstdarg>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova {

enum class ErrorKind {
    Other,
    NotFound,
    Permission,  // access denied, read-only
    Locked,      // sharing or lock violation, busy executable
    Timeout,     // a deadline or time limit passed
    Cancelled,   // the caller cancelled the operation
    Invalid,     // malformed input or argument
};

struct Error {
    std::string message;  // the full text, the cause's text included
    ErrorKind kind = ErrorKind::Other;
    long code = 0;  // platform error code (errno or Win32) when there is one
    std::shared_ptr<const Error> cause;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

Error makeError(std::string message, ErrorKind kind = ErrorKind::Other, long code = 0);

// Formats like printf; "%w" stands for the cause's message, which stays reachable as `cause`.
// The wrapped error inherits the cause's kind and code, so callers can test them at any depth.
Error wrapError(const Error& cause, const char* format, ...);

// True when the error or any of its causes has the kind.
bool hasKind(const Error& error, ErrorKind kind);

// The kind's name as the code spells it ("Permission").
const char* errorKindName(ErrorKind kind);

// The innermost error of the chain.
const Error& rootCause(const Error& error);

}  // namespace kestrova
