#include "core/json_trace.h"

namespace {
// Larger objects are traced by their size alone.
constexpr std::size_t tracedJsonLimit = 4096;
}  // namespace

std::ostream& operator<<(std::ostream& out, const TracedJson& traced) {
    if (!traced.value.is_object()) return out << "(not an object, " << traced.size << " bytes)";
    if (traced.size > tracedJsonLimit) return out << "(" << traced.size << " bytes)";
    // Member by member in key order, as the whole object would be written.
    out << '{';
    bool first = true;
    for (const auto& [key, value] : traced.value.items()) {
        if (!first) out << ',';
        first = false;
        out << encodeJson(Json(key)) << ':' << (key == traced.maskedKey ? std::string("\"***\"") : encodeJson(value));
    }
    return out << '}';
}
