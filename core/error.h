// Errors travel as values: every fallible operation returns std::expected<T, Error>.
#pragma once

#include <expected>
#include <string>
#include <utility>

struct Error {
    std::string message;
    // Exit status when the error ends start-up (1 or 2); 0 when it does not apply.
    int exitStatus = 0;

    const std::string& what() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int exitStatus = 0) {
    return std::unexpected<Error>(Error{std::move(message), exitStatus});
}
