// Random version-4 UUIDs, the secrets of new extensions among others.
#pragma once

#include <optional>
#include <string>

// Canonical text: 36 characters, lower-case hexadecimal in groups of 8-4-4-4-12.
// Nothing when the system's random source fails.
std::optional<std::string> newUuidV4();
