#include "core/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

std::optional<std::string> newUuidV4() {
    try {
        // Draws from the operating system's random source on every call.
        boost::uuids::random_generator generate;
        return boost::uuids::to_string(generate());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
