// Several required text members of a request read at once, for handlers that need
// them all: the hub's call-control messages and the client API's dispatcher.
#pragma once

#include "core/json.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

// The texts of the named members, in the order named, when every one is a JSON string.
template <std::size_t N>
std::optional<std::array<std::string, N>> jsonTextMembers(const Json& object, const char* const (&keys)[N]) {
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) {
        auto value = jsonTextMember(object, keys[i]);
        if (!value) return std::nullopt;
        values[i] = std::move(*value);
    }
    return values;
}
