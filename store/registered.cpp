// The WSRegister record, the in-memory `registered` table and its load from the
// database. The save lives in registered_save.cpp.
#include "store/registered.h"

#include "core/log.h"
#include "core/state.h"
#include "store/db.h"
#include "store/sql_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

using namespace sqltrace;

namespace {

constexpr size_t validDeviceTokenLength = 32;

// Guarded by the state lock.
std::vector<WSRegister> registeredTable;

// Row positions by device token, so that REGISTER need not walk the whole table. Keyed
// by a hash of the token; a position is checked against its row's token on use.
// Changes through registeredLocked() mark it outdated, and the next use under the
// exclusive lock rebuilds it.
struct TokenIndex {
    std::unordered_multimap<std::size_t, std::uint32_t> positions;
    size_t invalid = 0;  // rows whose token is not valid
};
TokenIndex tokenIndex;                    // guarded by the state lock
std::atomic<bool> tokenIndexOutdated{true};  // set also under the shared lock

std::size_t tokenHash(std::string_view token) { return std::hash<std::string_view>{}(token); }

void indexRow(size_t position) {
    const std::string& token = registeredTable[position].Device_Token;
    tokenIndex.positions.emplace(tokenHash(token), static_cast<std::uint32_t>(position));
    if (!isValidDeviceToken(token)) ++tokenIndex.invalid;
}

void refreshTokenIndex() {
    if (!tokenIndexOutdated.load(std::memory_order_relaxed)) return;
    tokenIndex = {};
    tokenIndex.positions.reserve(registeredTable.size());
    for (size_t i = 0; i < registeredTable.size(); ++i) indexRow(i);
    tokenIndexOutdated.store(false, std::memory_order_relaxed);
}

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
    for (WSRegister masked : registrations) {
        // Push tokens are secrets; their length is enough to see why one is invalid.
        masked.Device_Token = "*** (" + std::to_string(masked.Device_Token.size()) + " bytes)";
        list.push_back(OrderedJson(masked));
    }
    return encodeJson(list);
}

bool isValidDeviceToken(std::string_view deviceToken) { return deviceToken.size() >= validDeviceTokenLength; }

std::vector<WSRegister>& registeredLocked() {
    tokenIndexOutdated.store(true, std::memory_order_relaxed);
    return registeredTable;
}

std::span<WSRegister> registeredRowsLocked() { return registeredTable; }

WSRegister& appendRegisteredLocked(WSRegister registration) {
    refreshTokenIndex();
    registeredTable.push_back(std::move(registration));
    indexRow(registeredTable.size() - 1);
    return registeredTable.back();
}

std::vector<size_t> registeredPositionsWithTokenLocked(const std::string& deviceToken) {
    refreshTokenIndex();
    std::vector<size_t> found;
    auto [from, to] = tokenIndex.positions.equal_range(tokenHash(deviceToken));
    for (auto it = from; it != to; ++it)
        if (registeredTable[it->second].Device_Token == deviceToken) found.push_back(it->second);
    std::ranges::sort(found);
    return found;
}

size_t registeredInvalidTokenCountLocked() {
    refreshTokenIndex();
    return tokenIndex.invalid;
}

RegisteredMatch findRegisteredLocked(const std::string& exten, const std::string& deviceToken) {
    for (size_t i = 0; i < registeredTable.size(); ++i) {
        const WSRegister& r = registeredTable[i];
        if (r.Device_Token == deviceToken && r.Exten == exten) return {static_cast<int>(i), r};
    }
    return {};
}

RegisteredMatch findRegistered(const std::string& exten, const std::string& deviceToken) {
    auto lock = lockStateShared();
    return findRegisteredLocked(exten, deviceToken);
}

namespace {
// Copies of the rows that match, in table order.
template <class Match>
std::vector<WSRegister> copiesWhere(Match match) {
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
    auto invalid = std::ranges::remove_if(registeredTable,
                                          [](const WSRegister& r) { return !isValidDeviceToken(r.Device_Token); });
    size_t removed = static_cast<size_t>(invalid.size());
    if (removed > 0) registeredLocked().erase(invalid.begin(), invalid.end());
    return removed;
}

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

Result<> dbLoadRegistered() {
    static constexpr std::string_view sql =
        "SELECT exten, username, device_token, device_type, remote_addr,contact_name,contact_host,"
        "contact_transport,register_status,awake_status,date,ver FROM registered";
    auto rows = queryTraced(sql, {});
    if (!rows) return std::unexpected(rows.error());
    std::vector<WSRegister> loaded;
    loaded.reserve(rows->size());
    for (const DbRow& row : *rows) {
        auto texts = readTextColumns(row, 12, "registered");
        std::optional<long long> status = row.integer(8);
        if (!texts || !status) {
            Error error = texts ? Error{"cannot read registered row: register_status is not a number"} : texts.error();
            traceFailed(sql, error);
            return std::unexpected(error);
        }
        auto& c = *texts;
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
    size_t count = loaded.size();
    {
        auto lock = lockStateExclusive();
        registeredLocked() = std::move(loaded);
    }
    Log(DEBUG, "dbLoadRegistered: loaded", count, "registrations");
    return {};
}
