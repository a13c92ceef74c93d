// An app message as it appears in traces: written only when a trace line is actually
// built (Log formats its values only at an enabled level), device tokens masked, and
// large messages given by their size. Nothing is copied.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <ostream>

struct TracedMessage {
    const Json& message;
    std::size_t size;  // of the received text
};

inline TracedMessage tracedMessage(const Json& message, std::size_t size) { return {message, size}; }

std::ostream& operator<<(std::ostream& out, const TracedMessage& traced);
