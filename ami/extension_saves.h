// The directory's status and contacts that the PBX's contact events change, stored
// in the database from the worker pool: the event task goes on with the next event
// (another call's contact, perhaps) instead of waiting for the database.
#pragma once

#include <chrono>
#include <string>

// How long one store may take, as for the AOR list's.
inline constexpr std::chrono::seconds extensionSaveTimeout{60};

// Stores the extension's record as it is in memory when its turn comes. One job
// stores at a time, so a later state never lands before an earlier one; numbers
// named again while they wait are stored once. A failure is traced.
void saveExtensionSoon(const std::string& number);
