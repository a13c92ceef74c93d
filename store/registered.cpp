// The WSRegister record, the in-memory `registered` table, the changes REGISTER,
// UNREGISTER and AWAKE_STATUS make to it, and its load from the database. The save
// lives in registered_save.cpp.
#include "store/registered.h"

#include "core/log.h"
#include "core/state.h"
#include "core/utf8.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/sql_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

using namespace sqltrace;

namespace {

// A lower bound in bytes: a token of 32 bytes is valid, one of 31 is not.
constexpr size_t validDeviceTokenLength = 32;

// Guarded by the state lock.
std::vector<WSRegister> registeredTable;

// Row positions by device token, so that REGISTER need not walk the whole table. Keyed
// by a hash of the token; a position is checked against its row's token on use.
// Changes through registeredLocked() mark it outdated, and the next use under the
// exclusive lock rebuilds it.
struct TokenIndex {
    // A multimap, because one token may have rows for several extensions and because different
    // tokens may share a hash.
    std::unordered_multimap<std::size_t, std::uint32_t> positions;
    // Kept as a count so that sweepForRegister can tell without a pass over the table whether
    // there is anything to remove.
    size_t invalid = 0;  // rows whose token is not valid
};
TokenIndex tokenIndex;                    // guarded by the state lock
// Atomic because several holders of the shared lock may set it at once. It starts true, so the
// first use builds the index.
std::atomic<bool> tokenIndexOutdated{true};  // set also under the shared lock

std::size_t tokenHash(std::string_view token) { return std::hash<std::string_view>{}(token); }

// Adds an entry and never replaces one, so it must run once per row: after the index was emptied,
// or for a row just appended.
void indexRow(size_t position) {
    const std::string& token = registeredTable[position].Device_Token;
    tokenIndex.positions.emplace(tokenHash(token), static_cast<std::uint32_t>(position));
    if (!isValidDeviceToken(token)) ++tokenIndex.invalid;
}

// Rewrites the index and therefore needs the exclusive lock, as do the functions that call it.
// Relaxed access to the flag is enough, because the state lock already orders a reader's store
// before this load.
void refreshTokenIndex() {
    if (!tokenIndexOutdated.load(std::memory_order_relaxed)) return;
    tokenIndex = {};
    tokenIndex.positions.reserve(registeredTable.size());
    for (size_t i = 0; i < registeredTable.size(); ++i) indexRow(i);
    // Cleared last: should building the index throw, the flag stays set and the next use starts
    // again from an empty index.
    tokenIndexOutdated.store(false, std::memory_order_relaxed);
}

// One body for both JSON types. The device token is written in full here; output meant for the
// trace goes through registeredTraceText instead.
template <class JsonType>
void writeRegistration(JsonType& json, const WSRegister& r) {
    json = JsonType::object();
    json["exten"] = r.Exten;
    json["username"] = r.Username;
    json["name"] = r.Name;
    json["photo"] = r.Photo;
    json["device_token"] = r.Device_Token;
    json["device_type"] = r.Device_Type;
    json["remote_addr"] = r.Remote_Addr;
    json["contact_name"] = r.Contact_Name;
    json["contact_host"] = r.Contact_Host;
    json["contact_transport"] = r.Contact_Transport;
    json["register_status"] = r.Register_Status;
    json["awake_status"] = r.Awake_Status;
    json["date"] = r.Date;
    json["ver"] = r.Ver;
}

}  // namespace

void to_json(OrderedJson& json, const WSRegister& registration) { writeRegistration(json, registration); }
void to_json(Json& json, const WSRegister& registration) { writeRegistration(json, registration); }

std::string registeredTraceText(const std::vector<WSRegister>& registrations) {
    OrderedJson list = OrderedJson::array();
    // Iterates by value, so the masking changes a copy and not the caller's records. A 20-byte
    // token is shown as "*** (20 bytes)".
    for (WSRegister masked : registrations) {
        // Push tokens are secrets; their length is enough to see why one is invalid.
        masked.Device_Token = "*** (" + std::to_string(masked.Device_Token.size()) + " bytes)";
        list.push_back(OrderedJson(masked));
    }
    return encodeJson(list);
}

bool isValidDeviceToken(std::string_view deviceToken) { return deviceToken.size() >= validDeviceTokenLength; }

// The flag is set up front because the function cannot see what the caller does with the
// reference. Finish all changes before calling anything that refreshes the index; a token changed
// after that refresh would go unnoticed. For access that leaves tokens and rows in place,
// registeredRowsLocked spares the rebuild.
std::vector<WSRegister>& registeredLocked() {
    tokenIndexOutdated.store(true, std::memory_order_relaxed);
    return registeredTable;
}

// A span cannot add or remove rows, but it can change their fields. The index is not marked
// outdated here, so Device_Token must not be changed through it.
std::span<WSRegister> registeredRowsLocked() { return registeredTable; }

// The refresh has to come before push_back: a rebuild afterwards would already include the new
// row, and indexRow would enter it a second time, counting an invalid token twice. The returned
// reference lasts until the table next changes size.
WSRegister& appendRegisteredLocked(WSRegister registration) {
    refreshTokenIndex();
    registeredTable.push_back(std::move(registration));
    indexRow(registeredTable.size() - 1);
    return registeredTable.back();
}

// Entries with the same hash are compared by their real token, which drops collisions. The map
// gives them in no table order, so they are sorted; firstWithExten relies on that. The positions
// hold only until rows are moved or removed.
std::vector<size_t> registeredPositionsWithTokenLocked(const std::string& deviceToken) {
    refreshTokenIndex();
    std::vector<size_t> found;
    auto [from, to] = tokenIndex.positions.equal_range(tokenHash(deviceToken));
    for (auto it = from; it != to; ++it)
        if (registeredTable[it->second].Device_Token == deviceToken) found.push_back(it->second);
    std::ranges::sort(found);
    return found;
}

// Needs the exclusive lock although it looks like a read, since it may rebuild the index.
size_t registeredInvalidTokenCountLocked() {
    refreshTokenIndex();
    return tokenIndex.invalid;
}

// Walks the table instead of using the index, because findRegistered calls it under the shared
// lock, where the index must not be rebuilt.
RegisteredMatch findRegisteredLocked(const std::string& exten, const std::string& deviceToken) {
    for (size_t i = 0; i < registeredTable.size(); ++i) {
        const WSRegister& r = registeredTable[i];
        if (r.Device_Token == deviceToken && r.Exten == exten) return {static_cast<int>(i), r};
    }
    return {};
}

// The lock ends with the call, so the position returned may no longer fit the table once another
// thread changes it.
RegisteredMatch findRegistered(const std::string& exten, const std::string& deviceToken) {
    auto lock = lockStateShared();
    return findRegisteredLocked(exten, deviceToken);
}

namespace {
// Copies of the rows that match, in table order.
template <class Match>
std::vector<WSRegister> copiesWhere(Match match) {
    // Held until the copying is done; the caller gets copies, which stay usable after the lock is
    // released.
    auto lock = lockStateShared();
    std::vector<WSRegister> found;
    for (const WSRegister& r : registeredTable)
        if (match(r)) found.push_back(r);
    return found;
}
}  // namespace

std::vector<WSRegister> findAllRegisteredWithDeviceToken(const std::string& deviceToken) {
    return copiesWhere([&](const WSRegister& r) { return r.Device_Token == deviceToken; });
}

std::vector<WSRegister> findAllRegisteredWithExten(const std::string& exten) {
    return copiesWhere([&](const WSRegister& r) { return r.Exten == exten; });
}

std::vector<WSRegister> allRegistered() {
    auto lock = lockStateShared();
    return registeredTable;
}

size_t removeRegisteredInvalidDeviceTokensLocked() {
    // Moves the valid rows forward in their order and returns the leftover tail, whose size is the
    // number of rows to go.
    auto invalid = std::ranges::remove_if(registeredTable,
                                          [](const WSRegister& r) { return !isValidDeviceToken(r.Device_Token); });
    size_t removed = static_cast<size_t>(invalid.size());
    // Going through registeredLocked marks the index outdated, as rows have moved. When nothing
    // was invalid, no row moved and the index stays usable.
    if (removed > 0) registeredLocked().erase(invalid.begin(), invalid.end());
    return removed;
}

// The inner block releases the state lock before the save. The save's result is dropped: the rows
// are gone from memory either way, and the count returned refers to them.
size_t deleteRegisteredInvalidDeviceToken() {
    size_t removed;
    {
        auto lock = lockStateExclusive();
        removed = removeRegisteredInvalidDeviceTokensLocked();
    }
    if (removed > 0) {
        Log(DEBUG, "deleteRegisteredInvalidDeviceToken: removed", removed, "registrations");
        (void)dbSaveRegistered();
    }
    return removed;
}

namespace {

// Widths count characters, not bytes: "é" takes two bytes in UTF-8 but one place in the column.
bool fits(const std::string& text, size_t width) { return utf8CharacterCount(text) <= width; }

// Dereferences the four optional fields, so the caller must have checked that they are set.
bool fitsColumns(const RegisterChange& c) {
    return fits(*c.exten, registeredExtenWidth) && fits(*c.username, registeredUsernameWidth) &&
           fits(*c.deviceToken, registeredDeviceTokenWidth) && fits(*c.deviceType, registeredDeviceTypeWidth) &&
           fits(c.contactName, registeredContactNameWidth) && fits(c.contactHost, registeredContactHostWidth) &&
           fits(c.contactTransport, registeredContactTransportWidth) && fits(c.awakeStatus, registeredAwakeStatusWidth);
}

// The first of a token's rows (positions from the index, in table order) with this
// extension.
std::optional<size_t> firstWithExten(const std::vector<size_t>& positions, const std::string& exten) {
    for (size_t i : positions)
        if (registeredTable[i].Exten == exten) return i;
    return std::nullopt;
}

// REGISTER's removals before its own record (under the exclusive state lock): with a
// token and a username, the token's registrations of other users go; with `exten`
// (only for a complete REGISTER), registrations with invalid tokens go too, and the
// position of the remaining registration for (exten, token) is returned. The order of
// the rest is kept.
//
// Usually nothing goes, and the token's own rows, found through the index, tell the
// answer; otherwise one pass over the table removes what goes.
std::optional<size_t> sweepForRegister(const std::optional<std::string>& token,
                                       const std::optional<std::string>& username,
                                       const std::optional<std::string>& exten) {
    // Without a username there is no telling which of the token's rows belong to someone else, so
    // none of them is moved off the token.
    const bool moveToken = token && username;
    std::vector<size_t> own = token ? registeredPositionsWithTokenLocked(*token) : std::vector<size_t>{};
    bool removes = exten && registeredInvalidTokenCountLocked() > 0;
    for (size_t i : own)
        if (moveToken && registeredTable[i].Username != *username) removes = true;
    // The usual way out. No row has moved, so the positions in `own` still hold and can answer the
    // question directly.
    if (!removes) return exten ? firstWithExten(own, *exten) : std::nullopt;

    // Marks the index outdated for the moves below; from here on the positions in `own` must not
    // be used.
    std::vector<WSRegister>& table = registeredLocked();
    std::optional<size_t> match;
    // `kept` is the place the next surviving row goes to. With rows A, X, B and X removed, A stays
    // at 0, and B moves from 2 to 1.
    size_t kept = 0, invalid = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        WSRegister& r = table[i];
        const bool sameToken = token && r.Device_Token == *token;
        bool remove = false;
        // The removal tests come before the match test, so a row that is about to go can never be
        // returned as the match.
        if (sameToken && moveToken && r.Username != *username) {
            remove = true;
        } else if (exten && !isValidDeviceToken(r.Device_Token)) {
            remove = true;
            ++invalid;
        } else if (exten && sameToken && !match && r.Exten == *exten) {
            // Stores the place after compaction, not `i`: in the example above, a match on B gives
            // 1, where registerDevice will find it.
            match = kept;
        }
        if (remove) continue;
        // The test avoids moving a row onto itself, which could lose its strings.
        if (kept != i) table[kept] = std::move(r);
        ++kept;
    }
    // Cuts off the tail, which holds removed and moved-from rows.
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(kept), table.end());
    if (invalid > 0) Log(DEBUG, "wsREGISTER: removed", invalid, "registrations with invalid tokens");
    return match;
}

}  // namespace

// An incomplete or too long request writes no record, yet it still passes through the sweep: if it
// has a token and a username, other users' rows for that token go. The test for missing fields
// must stay first, since fitsColumns dereferences them.
RegisterOutcome registerDevice(const RegisterChange& change) {
    RegisterOutcome outcome = RegisterOutcome::Registered;
    if (!change.exten || !change.deviceToken || !change.deviceType || !change.username)
        outcome = RegisterOutcome::Incomplete;
    else if (!fitsColumns(change))
        outcome = RegisterOutcome::TooLong;
    const bool complete = outcome == RegisterOutcome::Registered;

    // Held to the end, because `match` and `r` point into the table and are valid only while
    // nobody else changes it.
    auto lock = lockStateExclusive();
    // Runs before the record is added; the other way round, a new row with a short token would be
    // swept away by its own request.
    std::optional<size_t> match = sweepForRegister(change.deviceToken, change.username,
                                                   complete ? change.exten : std::nullopt);
    if (!complete) return outcome;
    WSRegister* r;
    if (match) {
        r = &registeredTable[*match];
    } else {
        WSRegister added;
        // Name and Photo are set here only, so a matched row keeps those it has. The token must be
        // filled in before the append, which indexes the row by it.
        added.Exten = *change.exten;
        added.Device_Token = *change.deviceToken;
        added.Name = change.name;
        added.Photo = change.photo;
        r = &appendRegisteredLocked(std::move(added));
    }
    r->Date = rfc3339Now();
    r->Username = *change.username;
    r->Exten = *change.exten;
    r->Device_Type = *change.deviceType;
    // Writes the token the row already has, whether matched or just added, so the index stays
    // right without being marked outdated.
    r->Device_Token = *change.deviceToken;
    r->Contact_Name = change.contactName;
    r->Contact_Host = change.contactHost;
    r->Contact_Transport = change.contactTransport;
    r->Remote_Addr = change.remoteAddr;
    r->Register_Status = 1;
    r->Awake_Status = change.awakeStatus;
    // The whole table as text costs as much as the table is long: only when traced.
    if (currentLogLevel <= DEBUG) Log(DEBUG, "wsREGISTER: registered", registeredTraceText(registeredTable));
    return outcome;
}

// The row is kept and only marked with status 0 and a new date, so a later REGISTER for the same
// pair can find it again. Neither token nor position changes, which leaves the index valid.
bool unregisterDevice(const std::string& exten, const std::string& deviceToken) {
    auto lock = lockStateExclusive();
    std::optional<size_t> match = firstWithExten(registeredPositionsWithTokenLocked(deviceToken), exten);
    if (!match) return false;
    WSRegister& r = registeredTable[*match];
    r.Date = rfc3339Now();
    r.Register_Status = 0;
    return true;
}

AwakeStatusChange setRegisteredAwakeStatus(const std::string& deviceToken, const std::string& status) {
    // An overlong status is cut to the column's width in characters, where registerDevice refuses
    // it. The cut text is both stored and returned, with the number of rows changed.
    AwakeStatusChange change{std::string(utf8CharacterPrefix(status, registeredAwakeStatusWidth))};
    auto lock = lockStateExclusive();
    for (size_t i : registeredPositionsWithTokenLocked(deviceToken)) {
        registeredTable[i].Awake_Status = change.status;
        ++change.registrations;
    }
    return change;
}

// Changes rows, so the caller must hold the state lock exclusively. The index does not depend on
// the address and stays valid.
void clearRegisteredRemoteAddrLocked(const std::string& address) {
    for (WSRegister& r : registeredTable)
        if (r.Remote_Addr == address) r.Remote_Addr.clear();
}

// All or nothing: one unreadable row ends the load with an error before the table is touched, so
// memory keeps its earlier content.
Result<> dbLoadRegistered() {
    static constexpr std::string_view sql =
        "SELECT exten, username, device_token, device_type, remote_addr,contact_name,contact_host,"
        "contact_transport,register_status,awake_status,date,ver FROM registered";
    auto rows = queryTraced(sql, {});
    if (!rows) return std::unexpected(rows.error());
    std::vector<WSRegister> loaded;
    loaded.reserve(rows->size());
    for (const DbRow& row : *rows) {
        // All twelve columns are read as text so that the positions in `c` equal those of the
        // SELECT; the number in column 8 is taken separately and c[8] stays unused.
        auto texts = readTextColumns(row, 12, "registered");
        std::optional<long long> status = row.integer(8);
        if (!texts || !status) {
            Error error = texts ? Error{"cannot read registered row: register_status is not a number"} : texts.error();
            // The query itself succeeded, so a failure found while reading its rows is traced
            // here.
            traceFailed(sql, error);
            return std::unexpected(error);
        }
        auto& c = *texts;
        // Name and Photo are not among the selected columns and stay empty in loaded rows.
        WSRegister r;
        r.Exten = std::move(c[0]);
        r.Username = std::move(c[1]);
        r.Device_Token = std::move(c[2]);
        r.Device_Type = std::move(c[3]);
        r.Remote_Addr = std::move(c[4]);
        r.Contact_Name = std::move(c[5]);
        r.Contact_Host = std::move(c[6]);
        r.Contact_Transport = std::move(c[7]);
        r.Register_Status = static_cast<int>(*status);
        r.Awake_Status = std::move(c[9]);
        r.Date = std::move(c[10]);
        r.Ver = std::move(c[11]);
        loaded.push_back(std::move(r));
    }
    // Taken before the move, after which the size of `loaded` can no longer be relied on.
    size_t count = loaded.size();
    {
        // The lock covers just the replacement, not the query and the reading. Using
        // registeredLocked makes the next index use rebuild it for the new rows.
        auto lock = lockStateExclusive();
        registeredLocked() = std::move(loaded);
    }
    Log(DEBUG, "dbLoadRegistered: loaded", count, "registrations");
    return {};
}
