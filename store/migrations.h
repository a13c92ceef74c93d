// Numbered changes to the tables of databases made by older versions, applied in order
// at start-up. The database keeps the number of the last change it has (`schema_version`);
// a database created by this version starts at the latest number and needs none.
#pragma once

#include "core/error.h"

#include <span>
#include <string>
#include <string_view>

// One change: a single statement, written so that running it on a table that already
// has it changes nothing (MariaDB commits each ALTER on its own, so a change and the
// number recorded after it cannot share a transaction; a stop between the two repeats
// the change harmlessly at the next start).
struct SchemaChange {
    int version = 0;
    std::string_view description;
    std::string_view sql;
};

// The changes this version knows, in order, numbered from 1 without gaps.
std::span<const SchemaChange> schemaChanges();
int latestSchemaVersion();

// Start-up: creates the tables when missing (initTables) and brings the database to the
// latest version. A database that had none of the tables is recorded at the latest
// version at once. Each change applied is written to standard output; a failed one
// stops start-up with exit status 2, naming its number and statement, and the number
// stays at the last change that succeeded.
Result<> initSchema();

// The same over a given list of changes (tests give one that fails).
Result<> initSchemaWith(std::span<const SchemaChange> changes);

// The number the database records; 0 when it has no `schema_version` table.
Result<int> dbSchemaVersion();

// Whether the server the pool is connected to holds a database of this name.
Result<bool> dbDatabaseExists(const std::string& name);
