// Rebuilds the in-memory view of the PBX configuration and of the users.
#pragma once

#include "core/error.h"

// Re-reads the PJSIP files, then registrations, bindings and users. An error carries
// the exit status start-up ends with (1 for a PJSIP file, 2 for the registrations).
Result<> reloadTandrel();
