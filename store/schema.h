// The database and its eleven tables, created at start-up.
#pragma once

#include "core/error.h"

#include <cstddef>

// Widths of the registrations table's columns that a save cuts its values to, so that
// a long value never fails the save (the statement below declares them from here).
inline constexpr size_t registeredRemoteAddrWidth = 24;

// Creates the database when missing, opens the pool and pings the server.
Result<> initDB();

// Creates each table when missing. On failure the error line naming the table has
// already been written to standard output; the error carries the server's text and
// exit status 2.
Result<> initTables();
