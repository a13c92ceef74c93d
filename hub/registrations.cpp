// REGISTER, UNREGISTER and AWAKE_STATUS: the device registrations an app makes over
// its connection. Table changes happen under the state lock; the save and the reply
// come after it is released.
#include "core/log.h"
#include "core/state.h"
#include "hub/call_screen.h"
#include "hub/handlers.h"
#include "store/registered.h"
#include "store/users.h"

#include <functional>
#include <optional>
#include <span>
#include <vector>

using hubdetail::textMember;
using hubdetail::textOrEmpty;

namespace {
const std::string register200 = R"({"type":"REGISTER 200"})";
const std::string register500 = R"({"type":"REGISTER 500"})";
const std::string awake200 = R"({"type":"AWAKE_STATUS 200"})";

// Column widths of the `registered` table in characters. A value the database would
// refuse is refused here: stored in memory it would fail every later save.
bool fitsColumn(const std::string& text, size_t width) {
    size_t characters = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++characters;
    return characters <= width;
}

// The longest start of `text` that fits `width` characters, cut between characters.
std::string cutToColumn(const std::string& text, size_t width) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++characters > width) return text.substr(0, i);
    }
    return text;
}

bool fitsRegisteredColumns(const WSRegister& r) {
    return fitsColumn(r.Exten, 25) && fitsColumn(r.Username, 75) && fitsColumn(r.Device_Token, 128) &&
           fitsColumn(r.Device_Type, 10) && fitsColumn(r.Contact_Name, 24) && fitsColumn(r.Contact_Host, 32) &&
           fitsColumn(r.Contact_Transport, 8) && fitsColumn(r.Awake_Status, 2);
}

// The first of a token's rows (positions from the index, in table order) with this
// extension.
std::optional<size_t> firstWithExten(std::span<const WSRegister> rows, const std::vector<size_t>& positions,
                                     const std::string& exten) {
    for (size_t i : positions)
        if (rows[i].Exten == exten) return i;
    return std::nullopt;
}

// REGISTER's table changes before its own record (under the exclusive state lock):
// with a token and a username, the token's registrations of other users go (a device
// belongs to one user at a time); with `exten` (only for a complete REGISTER),
// registrations with invalid tokens go too, and the position of the remaining
// registration for (exten, token) is returned. The order of the rest is kept.
//
// Usually nothing goes, and the token's own rows, found through the index, tell the
// answer; otherwise one pass over the table removes what goes.
std::optional<size_t> sweepForRegister(const std::optional<std::string>& token,
                                       const std::optional<std::string>& username,
                                       const std::optional<std::string>& exten) {
    const bool moveToken = token && username;
    std::vector<size_t> own = token ? registeredPositionsWithTokenLocked(*token) : std::vector<size_t>{};
    std::span<WSRegister> rows = registeredRowsLocked();
    bool removes = exten && registeredInvalidTokenCountLocked() > 0;
    for (size_t i : own)
        if (moveToken && rows[i].Username != *username) removes = true;
    if (!removes) return exten ? firstWithExten(rows, own, *exten) : std::nullopt;

    std::vector<WSRegister>& table = registeredLocked();
    std::optional<size_t> match;
    size_t kept = 0, invalid = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        WSRegister& r = table[i];
        const bool sameToken = token && r.Device_Token == *token;
        bool remove = false;
        if (sameToken && moveToken && r.Username != *username) {
            remove = true;
        } else if (exten && !isValidDeviceToken(r.Device_Token)) {
            remove = true;
            ++invalid;
        } else if (exten && sameToken && !match && r.Exten == *exten) {
            match = kept;
        }
        if (remove) continue;
        if (kept != i) table[kept] = std::move(r);
        ++kept;
    }
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(kept), table.end());
    if (invalid > 0) Log(DEBUG, "wsREGISTER: removed", invalid, "registrations with invalid tokens");
    return match;
}

// Saves, then runs `then` (on the thread that ran the save): the reply goes out only
// once a save that holds this handler's change has finished.
void saveRegistrationsThen(std::function<void()> then) {
    dbSaveRegisteredThen([then = std::move(then)](Result<> saved) {
        if (!saved) logRed("dbSaveRegistered: " + saved.error().message);
        then();
    });
}

}  // namespace

void wsREGISTERThen(const WsConn& conn, const Json& message, std::function<void()> done) {
    auto exten = textMember(message, "exten");
    auto token = textMember(message, "device_token");
    auto deviceType = textMember(message, "device_type");
    auto username = textMember(message, "username");
    auto name = textMember(message, "name");
    auto photo = textMember(message, "photo");
    const std::string awake = textOrEmpty(message, "awake_status");
    const std::string contactName = textOrEmpty(message, "contact_name");
    const std::string contactHost = textOrEmpty(message, "contact_host");
    const std::string contactTransport = textOrEmpty(message, "contact_transport");

    // The users table has its own locking; it is read just before the registration
    // changes rather than under the same hold.
    std::optional<IndexedUser> user = username ? findUser(*username) : std::nullopt;
    const std::string displayName = name ? *name : user ? user->user.Name : std::string();
    const std::string displayPhoto = photo ? *photo : user ? user->user.Photo : std::string();

    bool complete = exten && token && deviceType && username;
    if (complete) {
        WSRegister candidate;
        candidate.Exten = *exten;
        candidate.Username = *username;
        candidate.Device_Token = *token;
        candidate.Device_Type = *deviceType;
        candidate.Contact_Name = contactName;
        candidate.Contact_Host = contactHost;
        candidate.Contact_Transport = contactTransport;
        candidate.Awake_Status = awake;
        if (!fitsRegisteredColumns(candidate)) {
            Log(DEBUG, "wsREGISTER: a member is longer than the registrations table holds");
            complete = false;
        }
    }
    if (token) setClientDeviceToken(conn, *token);
    {
        auto lock = lockStateExclusive();
        std::optional<size_t> match = sweepForRegister(token, username, complete ? exten : std::nullopt);
        if (complete) {
            WSRegister* r;
            if (match) {
                r = &registeredRowsLocked()[*match];
            } else {
                WSRegister added;
                added.Exten = *exten;
                added.Device_Token = *token;
                added.Name = displayName;
                added.Photo = displayPhoto;
                r = &appendRegisteredLocked(std::move(added));
            }
            r->Date = rfc3339Now();
            r->Username = *username;
            r->Exten = *exten;
            r->Device_Type = *deviceType;
            r->Device_Token = *token;
            r->Contact_Name = contactName;
            r->Contact_Host = contactHost;
            r->Contact_Transport = contactTransport;
            r->Remote_Addr = conn->remoteAddress();
            r->Register_Status = 1;
            r->Awake_Status = awake;
            // The whole table as text costs as much as the table is long: only when traced.
            if (currentLogLevel <= DEBUG) {
                std::span<const WSRegister> rows = registeredRowsLocked();
                Log(DEBUG, "wsREGISTER: registered", registeredTraceText({rows.begin(), rows.end()}));
            }
        }
    }
    if (!complete) Log(DEBUG, "wsREGISTER: exten, device_token, device_type and username are required");
    saveRegistrationsThen([conn, complete, token, done = std::move(done)] {
        replyToConnection(conn, complete ? register200 : register500);
        if (complete) tellCallScreenRegistered(conn, *token);
        done();
    });
}

void wsUNREGISTERThen(const WsConn&, const Json& message, std::function<void(Result<>)> done) {
    auto exten = textMember(message, "exten");
    auto token = textMember(message, "device_token");
    if (!exten || !token) {
        Log(DEBUG, "wsUNREGISTER: exten and device_token are required");
        return done(fail("500.1"));
    }
    {
        auto lock = lockStateExclusive();
        std::span<WSRegister> rows = registeredRowsLocked();
        if (auto match = firstWithExten(rows, registeredPositionsWithTokenLocked(*token), *exten)) {
            WSRegister& r = rows[*match];
            r.Date = rfc3339Now();
            r.Register_Status = 0;
        } else {
            Log(DEBUG, "wsUNREGISTER: no registration for exten", *exten);
        }
    }
    saveRegistrationsThen([done = std::move(done)] { done(Result<>{}); });
}

void wsAWAKE_STATUSThen(const WsConn& conn, const Json& message, std::function<void()> done) {
    // AWAKE_STATUS never fails. The column holds two characters: a longer mark ("awake")
    // keeps its first two, so every later save still succeeds.
    std::string status = textOrEmpty(message, "status");
    const std::string token = textOrEmpty(message, "device_token");
    if (!fitsColumn(status, 2)) {
        Log(DEBUG, "wsAWAKE_STATUS: status longer than the registrations table holds; its first two characters are kept");
        status = cutToColumn(status, 2);
    }
    int matched = 0;
    {
        auto lock = lockStateExclusive();
        std::span<WSRegister> rows = registeredRowsLocked();
        for (size_t i : registeredPositionsWithTokenLocked(token)) {
            rows[i].Awake_Status = status;
            ++matched;
        }
    }
    Log(DEBUG, "wsAWAKE_STATUS: status", status, "set on", matched, "registrations");
    auto reply = [conn, done = std::move(done)] {
        replyToConnection(conn, awake200);
        done();
    };
    if (matched > 0) return saveRegistrationsThen(std::move(reply));
    reply();
}
