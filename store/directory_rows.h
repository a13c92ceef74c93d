// The rows of the app's extension directory: every extension joined with the users
// bound to it and the device types registered for it, as the directory pages list
// them (the users page is dbDirectoryUsers in store/users.h).
#pragma once

#include "core/error.h"
#include "store/read_rows.h"

#include <optional>
#include <string>

// One row: an extension with one user bound to it (empty user name and name when none)
// and one device type registered for it (empty when none). Display names come as
// stored, brackets and all.
struct DirectoryExtension {
    std::string number, username, name, photo, displayname, status, contacts, source, devicetype, isPublic;
    // Only on the rows of the named extensions:
    std::string canblock, canunlist, candial;
};

// `limit` rows after the first `skip`; nothing: every row at once, in the same order.
struct RowPage {
    long long limit = 0;
    long long skip = 0;
};

// Every extension, an extension bound twice or registered from two kinds of device on
// several rows. A row with a NULL column is an error of its own.
Result<ReadRows<DirectoryExtension>> dbDirectoryExtensions(std::optional<RowPage> page);

// The extensions with a display name, reachable ones first, each group by display
// name, with `username`'s contact rows joined (they add no column).
Result<ReadRows<DirectoryExtension>> dbNamedDirectoryExtensions(const std::string& username,
                                                                std::optional<RowPage> page);
