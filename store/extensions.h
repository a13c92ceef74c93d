// The extensions directory: the Extension record, the in-memory table `extensions`,
// and the database side of the directory (extension rows, the public flag and the
// personal contact lists, blocked users, the type-ahead searches over users).
//
// The in-memory table is guarded by the state lock (core/state.h). Functions that
// say "takes the state lock" must be called without holding it; the ones with
// "Locked" in their name expect the caller to hold it (shared to read, exclusive to
// change). Database functions take no lock and must be called without it.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "store/schema.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct Extension {
    std::string Number;
    std::string Displayname;
    std::string Email;
    std::string Status;
    std::string Contacts;
    std::string Source;  // "td": created by this server
    std::string Secret;
    std::string Devicetype;
    std::string Public;
    std::string Webrtc;
    std::string Mediaencryption;
    std::string Directmedia;
    std::string Canblock;
    std::string Canunlist;
    std::string Canaddlist;
    std::string Candial;
    std::string Ver;

    bool operator==(const Extension&) const = default;
};

// JSON keys "number", "displayname", "email", "status", "contacts", "source",
// "secret", "devicetype", "public", "webrtc", "media_encryption", "direct_media",
// "canblock", "canunlist", "canaddlist", "candial", "ver" (field order with
// OrderedJson). Missing or non-text members read as empty text.
void to_json(OrderedJson& json, const Extension& extension);
void to_json(Json& json, const Extension& extension);
void from_json(const OrderedJson& json, Extension& extension);
void from_json(const Json& json, Extension& extension);

// A display name as directories show it: the bracketed part, from the first '<' to the
// last '>' after it, removed ("Alice <1001>" -> "Alice ").
std::string displaynameWithoutBrackets(std::string displayname);

// The record as a trace line, with the secret masked.
std::string extensionTraceText(const Extension& extension);

// ---- In-memory table ----

// The table itself, in order; the caller holds the state lock.
const std::vector<Extension>& extensionsLocked();
// The first entry with exactly that number, or nullptr, found through an index of the
// numbers; the caller holds the state lock and must not keep the pointer past it, nor
// change the entry's number through it.
Extension* findExtensionLocked(const std::string& number);

// Changes of the table, which keep the index: the caller holds the state lock
// exclusively. The appended entry's reference lasts until the next change.
Extension& appendExtensionLocked(Extension extension);
void eraseExtensionsLocked(const std::function<bool(const Extension&)>& remove);
void clearExtensionsLocked();

// A copy of the first entry with exactly that number. Takes the state lock shared.
std::optional<Extension> findExtension(const std::string& number);
// A copy of the whole table, in order. Takes the state lock shared.
std::vector<Extension> allExtensions();
// Number of entries. Takes the state lock shared.
size_t extensionCount();

// ---- Database: extensions ----

// The caller's time limit for a statement. The limit is checked before the
// statement is sent; an expired one fails with "context deadline exceeded".
struct DbContext {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    static DbContext withTimeout(std::chrono::steady_clock::duration timeout) {
        return DbContext{std::chrono::steady_clock::now() + timeout};
    }
    bool expired() const { return std::chrono::steady_clock::now() >= deadline; }
};

// Replaces the table with number, displayname, status, contacts, source, secret,
// public and ver of every row. On failure the table keeps its content.
Result<> dbLoadExtensions();

// Inserts or updates number, displayname, status, contacts and ver; every other
// column of an existing row keeps its value. Contacts are cut to extensionContactsWidth.
Result<> dbUpsertExtension(const DbContext& context, const Extension& extension);

// Inserts or updates the console's columns: displayname, secret, webrtc,
// media_encryption, direct_media, public, canblock, canunlist, canaddlist, candial.
Result<> dbUpsertExtensionAdmin(const DbContext& context, const Extension& extension);

// Records that this server created the extension: its source and SIP secret, so that
// reuse and the directory still know them after a restart. The row must exist.
Result<> dbSetExtensionSourceSecret(const DbContext& context, const std::string& number, const std::string& source,
                                    const std::string& secret);

Result<> dbDeleteExtension(const std::string& number);

// Deletes the rows of earlier syncs, except those of the `keep` numbers (rows the
// sync could not write, which still belong to the PBX); prints the count to standard
// output when any row went.
Result<> dbDeleteExtensionsWithOldVersion(const DbContext& context, const std::string& ver,
                                          const std::vector<std::string>& keep = {});

// ---- Database: public flag and personal contacts ----

// Sets the public flag of a known extension (in the row and in the table; takes the
// state lock briefly) and adds it to the contact list of every user who lacks it.
// Unknown number: "13333: number != exten_num !!!".
Result<> dbExtensionSetPublic(const std::string& number, const std::string& value);

// Adds (user, number, displayname) for every user without a contact row for the
// number; the first failing insert stops the run.
Result<> dbMyContactsSyncByExtenNun(const std::string& number, const std::string& displayname);

// Runs the contact sync for every extension whose public flag is "1".
Result<> dbMyContactsInitIfNeeded();

// Renames the number in every user's contact list.
Result<> dbMyContactSetDisplayname(const std::string& number, const std::string& displayname);

// Drops the number from one user's contact list.
Result<> dbRemoveExtensionFromMyContact(const std::string& number, const std::string& username);

// ---- Database: blocking ----

enum class Blocking { Unblock, Block };

// Block adds a row (twice blocked, twice stored); Unblock deletes every row of the
// pair. An empty name is accepted and does nothing.
Result<> dbUpsertBlockedUser(const std::string& blockedby, const std::string& blockeduser, Blocking block);

// ---- Database: type-ahead searches ----

// Users other than `username` whose name is LIKE prefix + "%": tables with
// "username", "name", "photo" and "info" ("#201 #202 " from their extensions).
Result<std::vector<Json>> dbTypeAheadContacts(const std::string& prefix, const std::string& username);

// The same users joined with their extension bindings, one table per binding:
// "username", "name", "photo", "extension".
Result<std::vector<Json>> dbTypeAheadExtensions(const std::string& prefix, const std::string& username);
