// An app message as it appears in traces: device tokens masked (core/json_trace.h).
#pragma once

#include "core/json_trace.h"

inline TracedJson tracedMessage(const Json& message, std::size_t size) {
    return tracedJson(message, size, "device_token");
}
