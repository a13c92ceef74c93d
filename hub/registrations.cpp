// REGISTER, UNREGISTER and AWAKE_STATUS: the device registrations an app makes over
// its connection. The handlers read the message; the store makes the table change
// (under the state lock), and the save and the reply come after it.
#include "core/log.h"
#include "hub/call_screen.h"
#include "hub/handlers.h"
#include "store/registered.h"
#include "store/users.h"

#include <functional>
#include <optional>

using hubdetail::textMember;
using hubdetail::textOrEmpty;

namespace {
const std::string register200 = R"({"type":"REGISTER 200"})";
const std::string register500 = R"({"type":"REGISTER 500"})";
const std::string awake200 = R"({"type":"AWAKE_STATUS 200"})";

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
    auto token = textMember(message, "device_token");
    auto username = textMember(message, "username");
    auto name = textMember(message, "name");
    auto photo = textMember(message, "photo");
    // The users table has its own locking; it is read just before the registration
    // changes rather than under the same hold.
    std::optional<IndexedUser> user = username ? findUser(*username) : std::nullopt;
    RegisterChange change{.exten = textMember(message, "exten"),
                          .deviceToken = token,
                          .deviceType = textMember(message, "device_type"),
                          .username = username,
                          .awakeStatus = textOrEmpty(message, "awake_status"),
                          .contactName = textOrEmpty(message, "contact_name"),
                          .contactHost = textOrEmpty(message, "contact_host"),
                          .contactTransport = textOrEmpty(message, "contact_transport"),
                          .remoteAddr = conn->remoteAddress(),
                          .name = name ? *name : user ? user->user.Name : std::string(),
                          .photo = photo ? *photo : user ? user->user.Photo : std::string()};

    if (token) setClientDeviceToken(conn, *token);
    const RegisterOutcome outcome = registerDevice(change);
    if (outcome == RegisterOutcome::TooLong)
        Log(DEBUG, "wsREGISTER: a member is longer than the registrations table holds");
    const bool complete = outcome == RegisterOutcome::Registered;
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
    if (!unregisterDevice(*exten, *token)) Log(DEBUG, "wsUNREGISTER: no registration for exten", *exten);
    saveRegistrationsThen([done = std::move(done)] { done(Result<>{}); });
}

void wsAWAKE_STATUSThen(const WsConn& conn, const Json& message, std::function<void()> done) {
    // AWAKE_STATUS never fails: a mark longer than its column ("awake") keeps its first
    // characters, so every later save still succeeds.
    const std::string status = textOrEmpty(message, "status");
    const AwakeStatusChange change = setRegisteredAwakeStatus(textOrEmpty(message, "device_token"), status);
    if (change.status != status)
        Log(DEBUG, "wsAWAKE_STATUS: status longer than the registrations table holds; its first two characters are kept");
    Log(DEBUG, "wsAWAKE_STATUS: status", change.status, "set on", change.registrations, "registrations");
    auto reply = [conn, done = std::move(done)] {
        replyToConnection(conn, awake200);
        done();
    };
    if (change.registrations > 0) return saveRegistrationsThen(std::move(reply));
    reply();
}
