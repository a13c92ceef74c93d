// Rebuilds the in-memory view of the PBX configuration and of the users. It lives
// beside start-up, above the store and the PJSIP readers it calls in turn.
#pragma once

#include "core/error.h"

// Re-reads the four PJSIP files, then registrations, bindings and users. It stops
// at the first PJSIP file that cannot be read (exit status 1, the open or read
// error text) or at a failed registrations load (exit status 2); failed loads of
// bindings and users are traced where they happen and do not count.
//
// It never ends the process: start-up ends with the error's status, every later
// caller (console pages) traces it and goes on with the tables as they were.
// Call without the state lock held.
Result<> reloadTandrel();

