// The database and its eleven tables, created at start-up.
#pragma once

#include "core/error.h"

#include <cstddef>

// Widths of the registrations table's columns in characters (the statement below
// declares them from here). A REGISTER with a longer value is refused: kept in memory,
// it would fail every later save.
inline constexpr size_t registeredExtenWidth = 25;
inline constexpr size_t registeredUsernameWidth = 75;
inline constexpr size_t registeredDeviceTokenWidth = 128;
inline constexpr size_t registeredDeviceTypeWidth = 10;
inline constexpr size_t registeredContactNameWidth = 24;
inline constexpr size_t registeredContactHostWidth = 32;
inline constexpr size_t registeredContactTransportWidth = 8;
// AWAKE_STATUS never fails: a longer mark keeps its first characters instead.
inline constexpr size_t registeredAwakeStatusWidth = 2;
// A save cuts the address to this, so that a long one never fails the save.
inline constexpr size_t registeredRemoteAddrWidth = 24;

// Widths of the message tables' texts (inbox and messages alike): a longer text would
// be refused by the database, or cut silently by one that is not strict.
inline constexpr size_t messageTextWidth = 512;
inline constexpr size_t messageRoomidWidth = 30;

// The extensions table keeps the display name, e-mail and secret in this many
// characters.
inline constexpr size_t extensionTextWidth = 50;
// Width of the contacts column of a new database. A longer contact list is stored cut
// to it (never refused, which would lose the row's update).
inline constexpr size_t extensionContactsWidth = 1024;

// Creates the database when missing, opens the pool and pings the server.
Result<> initDB();

// Creates each table when missing. On failure the error line naming the table has
// already been written to standard output; the error carries the server's text and
// exit status 2.
Result<> initTables();
