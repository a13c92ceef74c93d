#include "hub/message_trace.h"

namespace {
// Larger messages are traced by their size alone.
constexpr std::size_t tracedMessageLimit = 4096;
}  // namespace

std::ostream& operator<<(std::ostream& out, const TracedMessage& traced) {
    if (!traced.message.is_object()) return out << "(not an object, " << traced.size << " bytes)";
    if (traced.size > tracedMessageLimit) return out << "(" << traced.size << " bytes)";
    // Member by member in key order, as the whole object would be written.
    out << '{';
    bool first = true;
    for (const auto& [key, value] : traced.message.items()) {
        if (!first) out << ',';
        first = false;
        out << encodeJson(Json(key)) << ':' << (key == "device_token" ? std::string("\"***\"") : encodeJson(value));
    }
    return out << '}';
}
