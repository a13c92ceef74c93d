// The join requests: the JoinRequest record and the statements of the `joinrequests`
// table. Every value is a bound parameter; "no row" is not an error for the look-ups.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct JoinRequest {
    std::string Id;
    std::string Hostname;     // the PBX host the user asked to join
    std::string Email;
    std::string Username;
    std::string Name;
    std::string Created;      // RFC 3339, local offset, whole seconds
    std::string CreatedHuman; // never filled by the server
    int64_t Status = 0;       // 0 recorded, 1 waiting, 2 approved, -1 denied
    int64_t Autojoin = 0;
    std::string Roleid;
    std::string Phonenumber;  // never stored

    bool operator==(const JoinRequest&) const = default;
};

inline constexpr int64_t joinRequestRecorded = 0;
inline constexpr int64_t joinRequestWaiting = 1;
inline constexpr int64_t joinRequestApproved = 2;
inline constexpr int64_t joinRequestDenied = -1;

// JSON keys "id", "hostname", "email", "username", "name", "created", "created_human",
// "status", "autojoin", "roleid", "phonenumber" in field order.
void to_json(OrderedJson& json, const JoinRequest& request);

// Every row (id, email, username, name, status, auto_join, roleid, created; no
// hostname). Rows with a NULL or unreadable column are traced and skipped.
Result<std::vector<JoinRequest>> dbSelectJoinRequests();
// Inserts the row, or on a duplicate id updates its eight other columns.
Result<> dbUpsertJoinRequest(const JoinRequest& request);
// Sets `created` of the row with that id (no row: nothing happens).
Result<> dbUpdateJoinRequestCreated(const std::string& id, const std::string& created);
Result<std::optional<JoinRequest>> dbGetJoinRequestById(const std::string& id);
// The first row whose username and hostname both match.
Result<std::optional<JoinRequest>> findRequestToJoinDb(const std::string& username, const std::string& hostname);
// Every row of that user.
Result<> dbUpdateJoinRequestStatus(const std::string& username, int64_t status);
// The row with that id.
Result<> dbUpdateJoinRequestStatusById(const std::string& id, int64_t status);
Result<> dbRemoveJoinRequestById(const std::string& id);
// How many requests wait for the administrator's decision (neither approved nor denied).
Result<long long> dbCountWaitingJoinRequests();

// One page of the administration list, ordered by status, then created (as text).
struct JoinRequestPageQuery {
    std::string search;  // "%search%" LIKE on username when not empty
    int64_t offset = 0;
    int64_t limit = 10;
};
// Rows carry id, name, username, email, hostname, status and created; NULL text reads
// as empty. The error names the failing step ("DB query error: ", "Scan error: ").
Result<std::vector<JoinRequest>> dbListJoinRequests(const JoinRequestPageQuery& query);
