// Device registrations of softphone apps: the WSRegister record, the in-memory
// table `registered`, and its mirror in the `registered` database table.
//
// The table is guarded by the state lock (core/state.h). Functions that say "takes
// the state lock" must be called without holding it; the ones with "Locked" in
// their name expect the caller to hold it (shared to read, exclusive to change).
// dbSaveRegistered and dbLoadRegistered do database I/O: never call them with the
// state lock held.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct WSRegister {
    std::string Exten;
    std::string Username;
    std::string Name;   // memory only: not stored in the database
    std::string Photo;  // memory only
    std::string Device_Token;
    std::string Device_Type;
    std::string Remote_Addr;
    std::string Contact_Name;
    std::string Contact_Host;
    std::string Contact_Transport;
    int Register_Status = 0;
    std::string Awake_Status;
    std::string Date;
    std::string Ver;  // stamp read from the database; empty for one created since

    bool operator==(const WSRegister&) const = default;
};

// JSON keys equal the column names, in field order with OrderedJson: "exten",
// "username", "name", "photo", "device_token", "device_type", "remote_addr",
// "contact_name", "contact_host", "contact_transport", "register_status" (a
// number), "awake_status", "date", "ver".
void to_json(OrderedJson& json, const WSRegister& registration);
void to_json(Json& json, const WSRegister& registration);

// The table as JSON for traces, device tokens masked.
std::string registeredTraceText(const std::vector<WSRegister>& registrations);

// A device token is valid when it is at least 32 bytes long.
bool isValidDeviceToken(std::string_view deviceToken);

// ---- What an app's messages change (each takes the state lock exclusively) ----

// What a REGISTER carries. A complete one (exten, device token, device type and
// username present) whose values fit the table's columns records a registration.
struct RegisterChange {
    std::optional<std::string> exten;
    std::optional<std::string> deviceToken;
    std::optional<std::string> deviceType;
    std::optional<std::string> username;
    std::string awakeStatus;
    std::string contactName;
    std::string contactHost;
    std::string contactTransport;
    std::string remoteAddr;  // of the connection it came on
    // Name and photo of a registration it adds; one that exists keeps its own.
    std::string name;
    std::string photo;
};

enum class RegisterOutcome {
    Registered,
    Incomplete,  // a required member is missing
    TooLong,     // a member is longer than its column
};

// REGISTER's change of the table. With a device token and a username, the token's
// registrations of other users go (a device belongs to one user at a time), whatever
// the outcome. A complete one that fits also removes the registrations with invalid
// tokens, then refreshes the first registration of (exten, device token), or adds one
// at the end, with Register_Status 1 and the date now. The order of the rest is kept.
RegisterOutcome registerDevice(const RegisterChange& change);

// UNREGISTER's change: the first registration of (exten, device token) gets
// Register_Status 0 and the date now; false when there is none.
bool unregisterDevice(const std::string& exten, const std::string& deviceToken);

struct AwakeStatusChange {
    std::string status;     // as stored: cut to the column's width
    int registrations = 0;  // how many carry the token
};
// AWAKE_STATUS's change: every registration with the device token gets the status.
AwakeStatusChange setRegisteredAwakeStatus(const std::string& deviceToken, const std::string& status);

// ---- In-memory table ----

// The table itself, for any change; the caller holds the state lock. Rows added,
// removed or moved through it make the device-token index below rebuild on its next
// use under the exclusive lock, so hot paths use the narrower calls that follow.
std::vector<WSRegister>& registeredLocked();

// The rows in table order, for reading and for changes that leave the extension and
// the device token of every row as they are. The caller holds the state lock.
std::span<WSRegister> registeredRowsLocked();

// Adds a row at the end and indexes it. The caller holds the state lock exclusively.
WSRegister& appendRegisteredLocked(WSRegister registration);

// Positions of the rows with that device token, in table order, from the index. The
// caller holds the state lock exclusively: an outdated index is rebuilt first.
std::vector<size_t> registeredPositionsWithTokenLocked(const std::string& deviceToken);

// How many rows carry an invalid device token (exclusive lock, like the above).
size_t registeredInvalidTokenCountLocked();

// A connection ended: the registrations at its address lose it (memory only). The
// caller holds the state lock exclusively.
void clearRegisteredRemoteAddrLocked(const std::string& address);

struct RegisteredMatch {
    int position = -1;
    std::optional<WSRegister> registration;
};

// The first registration with exactly that extension and device token (its
// position and a copy), or position -1. The caller holds the state lock.
RegisteredMatch findRegisteredLocked(const std::string& exten, const std::string& deviceToken);
// The same; takes the state lock shared.
RegisteredMatch findRegistered(const std::string& exten, const std::string& deviceToken);

// Copies of every registration carrying that device token, in table order. Takes
// the state lock shared.
std::vector<WSRegister> findAllRegisteredWithDeviceToken(const std::string& deviceToken);

// Copies of the registrations whose Exten is exactly `exten`, in table order. Takes
// the state lock shared.
std::vector<WSRegister> findAllRegisteredWithExten(const std::string& exten);

// A copy of the whole table. Takes the state lock shared.
std::vector<WSRegister> allRegistered();

// Removes every registration with an invalid device token; gives how many went.
// The caller holds the state lock exclusively and saves afterwards if any went.
size_t removeRegisteredInvalidDeviceTokensLocked();
// Removes them under the state lock and saves once if any went.
size_t deleteRegisteredInvalidDeviceToken();

// ---- Database ----

// Replaces the table with the database rows (Name and Photo empty). On failure the
// table keeps its content.
Result<> dbLoadRegistered();

// Makes the database equal to the table: writes the rows that changed since the last
// save under a fresh version stamp (a row keeps the stamp of the save that last wrote
// it) and removes the rows of registrations no longer in memory. The first save on a
// database, one every ten minutes and one after requestFullRegisteredSave are full:
// every row is written under one stamp and rows with any other stamp are deleted.
// Returns once a save that began after this call (and so includes every change made
// before it) has finished; one save serves every caller waiting for it. A refused row
// stops that save before its deletion step and is reported as the error; the next
// save tries again.
Result<> dbSaveRegistered();

// The same without waiting: `done` gets the outcome of a save that includes every
// change made before this call, on the thread that ran it (possibly this one, before
// the call returns). `done` must be quick and must not save again itself.
void dbSaveRegisteredThen(std::function<void(Result<>)> done);

// Makes the next save a full one.
void requestFullRegisteredSave();

// Where saves take their version stamp: rfc3339Now unless a test sets another
// source (an empty function restores it).
void setRegisteredStampSource(std::function<std::string()> source);
