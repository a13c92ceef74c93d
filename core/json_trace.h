// A JSON object received from outside as it appears in traces: written only when a
// trace line is actually built (Log formats its values only at an enabled level), one
// secret member masked, and large objects given by their size. Nothing is copied.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <ostream>
#include <string_view>

struct TracedJson {
    const Json& value;
    std::size_t size;            // of the received text
    std::string_view maskedKey;  // a member whose value is written as "***"
};

inline TracedJson tracedJson(const Json& value, std::size_t size, std::string_view maskedKey) {
    return {value, size, maskedKey};
}

std::ostream& operator<<(std::ostream& out, const TracedJson& traced);
