// `contactstatusmaptable`: the last "ContactStatus" event of every AOR, kept in memory
// and persisted in contactstatus.json (working directory, mode 0644). Nothing decides
// on it; it is a snapshot that survives restarts.
#pragma once

#include "core/error.h"

#include <map>
#include <optional>
#include <string>

using ContactStatusHeaders = std::map<std::string, std::string>;

// Replaces the table with the file's content. A missing or unreadable file, or one
// that is not a JSON object of objects, is traced and leaves the table empty.
void readFileAMIContactStatus();
// Writes the table (compact, keys ascending) from a copy taken under the state lock.
Result<> writeFileAMIContactStatus();

// Stores an AOR's headers, replacing its earlier entry. Takes the state lock.
void storeContactStatus(const std::string& aor, const ContactStatusHeaders& headers);
std::optional<ContactStatusHeaders> findContactStatus(const std::string& aor);
