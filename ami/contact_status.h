// `contactstatusmaptable`: the last "ContactStatus" event of every AOR, kept in memory
// and persisted in contactstatus.json (working directory, mode 0644). Nothing decides
// on it; it is a snapshot that survives restarts.
#pragma once

#include "core/error.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>

using ContactStatusHeaders = std::map<std::string, std::string>;

// Shortest time between two writes of the file from events: a burst of registrations
// (every woken app registers its contact) then costs a few writes of the whole table
// instead of one per event, while a lone event is written at once.
inline constexpr std::chrono::milliseconds contactStatusWriteInterval{100};

// Replaces the table with the file's content, after any write still queued has
// landed. A missing or unreadable file, or one that is not a JSON object of objects,
// is traced and leaves the table empty.
void readFileAMIContactStatus();
// Queues a write of the table (compact, keys ascending, from a copy taken under the
// state lock) on the worker pool and returns at once: the event task never waits for
// the file. Changes that arrive while a write waits are written with it; a failure is
// traced.
void writeFileAMIContactStatus();
// Writes what is still queued now, after any write under way (the clean stop).
Result<> settleContactStatusFile();

// Stores an AOR's headers, replacing its earlier entry. Takes the state lock.
void storeContactStatus(const std::string& aor, const ContactStatusHeaders& headers);
std::optional<ContactStatusHeaders> findContactStatus(const std::string& aor);
