// The console's own statements on the extensions table: the list page, the edit
// page's read (and the number-only row it creates for an unknown number) and its save.
// Database only; no in-memory table is touched and no lock is taken.
#pragma once

#include "core/error.h"
#include "store/extensions.h"

#include <optional>
#include <string>
#include <vector>

// Number, displayname, status, contacts, source, secret, devicetype, public, canblock,
// canunlist, canaddlist, candial and ver of every row. Errors read "Query error: ..."
// or "Scan error: ..." (a row with a NULL among them).
Result<std::vector<Extension>> dbListExtensionsAdmin();

// Number, displayname, secret, email, devicetype, public, webrtc, canblock, canunlist,
// canaddlist and candial of one number; nothing when no row has it.
Result<std::optional<Extension>> dbFindExtensionAdmin(const std::string& number);

// A row holding only the number; nothing happens when the number exists already.
Result<> dbInsertExtensionNumber(const std::string& number);

// Sets displayname, email, secret, webrtc, media_encryption, direct_media, public,
// canblock, canunlist, canaddlist and candial of the row with the record's number.
Result<> dbUpdateExtensionAdmin(const DbContext& context, const Extension& extension);

// Sets the e-mail address of the row with that number (the add page's upsert keeps the
// stored one).
Result<> dbSetExtensionEmail(const DbContext& context, const std::string& number, const std::string& email);

// Every extension number in order, for the binding page's choice (NULL reads as empty).
Result<std::vector<std::string>> dbExtensionNumbers();
