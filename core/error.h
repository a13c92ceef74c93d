// Errors travel as values: every fallible operation returns std::expected<T, Error>.
#pragma once

#include <expected>
#include <string>
#include <utility>

// What callers must tell apart; the message says the rest.
enum class ErrorKind {
    Failed,    // anything else: the operation went wrong
    TimedOut,  // a time limit or the request's deadline ran out before an answer came
    NotFound,  // what was asked for does not exist
    Refused,   // the request itself was turned down (too large, not allowed); repeating it as is fails again
};

struct Error {
    std::string message;
    // Exit status when the error ends start-up (1 or 2); 0 when it does not apply.
    int exitStatus = 0;
    ErrorKind kind = ErrorKind::Failed;

    const std::string& what() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int exitStatus = 0) {
    return std::unexpected<Error>(Error{std::move(message), exitStatus});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error{std::move(message), 0, kind});
}
