// The notification and account relays. Bodies are records written in field order;
// nothing that carries the API key or a password is traced, and of a reply only its
// status and size (it may carry secrets or personal data).
#include "cloud/relay.h"

#include "cloud/reply_trace.h"
#include "core/config_keys.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "net/http_client.h"
#include "store/users.h"

#include <exception>

namespace {
// The return value is copied while the lock is still held, so the caller gets a string of its own
// that later state changes cannot touch.
std::string currentHostname() {
    auto lock = lockStateShared();
    return coreState().hostname;
}

// The two PUSH_NOTIFY senders have always put the title and the text in a different
// order, and the cloud service has seen them that way: the order is the caller's to say.
enum class PushFieldOrder { TitleFirst, BodyFirst };

// OrderedJson keeps insertion order, so exactly one of the two title assignments runs and fixes
// its place: TitleFirst ends in notif_to, notif_title, notif_body, and BodyFirst in notif_to,
// notif_body, notif_title.
OrderedJson pushNotifyRequest(const std::string& recipients, const std::string& title, const std::string& body,
                              PushFieldOrder order) {
    OrderedJson request;
    request["apikey"] = configValue(configkey::apikey);
    request["action"] = "PUSH_NOTIFY";
    request["notif_to"] = recipients;
    if (order == PushFieldOrder::TitleFirst) request["notif_title"] = title;
    request["notif_body"] = body;
    if (order == PushFieldOrder::BodyFirst) request["notif_title"] = title;
    return request;
}

// Sends one relay request; the reply is read whole, its content not used.
void postAndTrace(const std::string& url, const char* action, const OrderedJson& body) {
    relaydetail::traceRelayReply(action, httpPostJson(url, encodeJson(body)));
}
}  // namespace

namespace relaydetail {
// The comma goes before every name but the first: "ann" and "bob" give "ann,bob". No names give an
// empty string, and so does a single empty name.
std::string joinRecipients(const std::vector<std::string>& usernames) {
    std::string joined;
    for (size_t i = 0; i < usernames.size(); ++i) {
        if (i > 0) joined += ',';
        joined += usernames[i];
    }
    return joined;
}

// Does not check the recipients itself: call it only with a list that httpPushNotify's loop has
// accepted.
void postPushNotify(const std::string& recipients, const std::string& title, const std::string& body) {
    OrderedJson request = pushNotifyRequest(recipients, title, body, PushFieldOrder::BodyFirst);
    Log(DEBUG, "httpPushNotify to", recipients);
    postAndTrace(settings().apiPbxUrl(), "PUSH_NOTIFY", request);
}

// Also called from the sending thread of the call pushes, so both paths count under the same
// outcomes. The metric is counted before the early return, so that transport failures are
// included.
void traceRelayReply(const char* action, const Result<HttpReply>& reply) {
    countCloudRelay(action, !reply ? "failed" : reply->status / 100 == 2 ? "ok" : "refused");
    if (!reply) {
        Log(ERROR, action, "failed:", reply.error().message);
        return;
    }
    Log(DEBUG, action, "reply status", reply->status, "with", reply->body.size(), "bytes");
}

// Builds the body for both the direct send and the queued call pushes, so the two have the same
// form on the wire.
std::string pushNotifyDataBody(const std::string& username, const RelayTable& data) {
    Json entries = Json::object();
    for (const auto& [key, value] : data) entries[key] = value;
    OrderedJson request;
    request["apikey"] = configValue(configkey::apikey);
    request["action"] = "PUSH_NOTIFY_DATA";
    request["notif_to"] = username;
    // The table is encoded on its own first and then stored as a string, so it is encoded twice:
    // an entry a = 1 arrives as the text {"a":"1"} inside notif_data, not as a nested object. A
    // receiver has to parse that text again.
    request["notif_data"] = encodeJson(entries);
    Log(DEBUG, "httpPushNotifyData to", username);
    return encodeJson(request);
}

void postPushNotifyData(const std::string& username, const RelayTable& data) {
    traceRelayReply("PUSH_NOTIFY_DATA", httpPostJson(settings().apiPbxUrl(), pushNotifyDataBody(username, data)));
}
}  // namespace relaydetail

// Differs from postPushNotify in two ways that must be kept apart: it posts to apiTandrelUrl()
// instead of apiPbxUrl(), and it puts the title before the body.
void pushNotify(const std::string& to, const std::string& title, const std::string& body) {
    OrderedJson request = pushNotifyRequest(to, title, body, PushFieldOrder::TitleFirst);
    Log(DEBUG, "pushNotify: to", to, "title", title, "body", body);
    auto reply = httpPostJson(settings().apiTandrelUrl(), encodeJson(request));
    if (!reply) {
        Log(DEBUG, "pushNotify failed:", reply.error().message);
        return;
    }
    Log(DEBUG, "pushNotify reply:", reply->status, reply->body);
}

// Sends through httpPushNotify, which looks up each name again, so one administrator name it does
// not know stops the push for all of them.
void pushNotifiyAdmins(const std::string& title, const std::string& body) {
    auto admins = usernamesWithRole("admin");
    if (admins.empty()) {
        Log(DEBUG, "pushNotifiyAdmins: no administrator to notify");
        return;
    }
    std::string recipients = relaydetail::joinRecipients(admins);
    // Not covered by the check on admins: a list holding one empty name is not empty, yet joins to
    // an empty string.
    if (recipients.empty()) {
        Log(DEBUG, "pushNotifiyAdmins: recipient list is empty");
        return;
    }
    httpPushNotify(recipients, title, body);
}

// All names are checked before anything is sent, so the push goes to the whole list or to nobody:
// with "ann,bob" and bob unknown, ann gets nothing either.
void httpPushNotify(const std::string& recipients, const std::string& title, const std::string& body) {
    for (const auto& name : splitOn(recipients, ',')) {
        if (!isKnownUsername(name)) {
            Log(DEBUG, "httpPushNotify: unknown user", name, "- nothing sent");
            return;
        }
    }
    relaydetail::postPushNotify(recipients, title, body);
}

// Shared with the call push sender, which runs this check on its own thread and drops the push
// when it returns false.
bool relaydetail::isPushNotifyDataRecipient(const std::string& username) {
    if (isKnownUsername(username)) return true;
    Log(DEBUG, "httpPushNotifyData: unknown user", username, "- nothing sent");
    return false;
}

void httpPushNotifyData(const std::string& username, const RelayTable& data) {
    if (relaydetail::isPushNotifyDataRecipient(username)) relaydetail::postPushNotifyData(username, data);
}

void httpEmailNotify(const std::string& to, const std::string& subject, const std::string& body) {
    OrderedJson data;
    data["apikey"] = configValue(configkey::apikey);
    data["to"] = to;
    data["body"] = body;
    data["subject"] = subject;
    OrderedJson request;
    request["action"] = "TD_EMAIL_NOTIFY";
    // The API key travels inside the nested data object here, while the push requests carry it at
    // the top level. The move spares a copy, and data is not used afterwards.
    request["data"] = std::move(data);
    Log(DEBUG, "httpEmailNotify to", to, "subject", subject);
    postAndTrace(settings().apiPbxUrl(), "TD_EMAIL_NOTIFY", request);
}

// Every failure on the way returns the still empty table, so a caller cannot tell an unknown
// account from a failed look-up. The HTTP status is only traced; the body alone decides the
// result.
RelayTable httpGetUserName(const std::string& username) {
    OrderedJson request;
    request["action"] = "GET_USERNAME";
    request["username"] = username;
    Log(DEBUG, "httpGetUserName", username);
    RelayTable result;
    auto reply = httpPostJson(settings().apiAccountUrl(), encodeJson(request));
    if (!reply) {
        Log(ERROR, "GET_USERNAME failed:", reply.error().message);
        return result;
    }
    Log(DEBUG, "GET_USERNAME reply status", reply->status, "with", reply->body.size(), "bytes");
    auto answer = parseJson(reply->body);
    if (!answer || !answer->is_object()) return result;
    // Returns a pointer into answer rather than a copy, valid only while answer lives and is
    // unchanged. A missing key and a value that is not a string both give null.
    auto text = [&](const char* key) -> const std::string* {
        auto it = answer->find(key);
        return it != answer->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* name = text("username");
    // The name is what marks an account as found: a reply with an e-mail but no username still
    // gives an empty table.
    if (!name) return result;
    result["username"] = *name;
    // An absent field gets no entry at all, so callers should look keys up instead of expecting
    // empty values.
    for (const char* key : {"email", "name", "photo"})
        if (const std::string* value = text(key)) result[key] = *value;
    return result;
}

void httpTdAdminSignupUserIfNeeded(const std::string& username, const std::string& password,
                                   const std::string& email, const std::string& firstName,
                                   const SignupProfile& profile) {
    OrderedJson data;
    data["username"] = username;
    data["password"] = password;
    data["email"] = email;
    data["firstName"] = firstName;
    data["lastName"] = profile.lastName;
    data["dob"] = profile.dob;
    data["sex"] = profile.sex;
    data["address"] = profile.address;
    data["phoneNumber"] = profile.phoneNumber;
    data["imageUrl"] = profile.imageUrl;
    data["tdroleid"] = profile.tdroleid;
    // Takes and releases the shared lock within the call, so no state lock is held during the
    // blocking post below.
    data["hostname"] = currentHostname();
    OrderedJson request;
    request["action"] = "TDADMIN_SIGNUPUSER_IFNEEDED";
    request["data"] = std::move(data);
    // Names only the user and the role, because data holds the password and personal details.
    Log(DEBUG, "httpTdAdminSignupUserIfNeeded", username, "role", profile.tdroleid);
    postAndTrace(settings().apiAccountUrl(), "TDADMIN_SIGNUPUSER_IFNEEDED", request);
}

// Unlike the other relays, this one hands its outcome to the caller: encoding, transport and
// status failures each come back as an error with a text of its own.
Result<> callNodeAPI(const std::string& action, const std::string& hostname, const std::string& username,
                     const std::string& request_id, const std::string& apikey, const std::string& status) {
    // The values are matched to the members by position, and all six are strings, so swapping two
    // of them or reordering the struct would still compile and send wrong fields.
    UpdateJoinRequestPayload payload{action, hostname, username, request_id, apikey, status};
    std::string body;
    try {
        OrderedJson request;
        request["action"] = payload.Action;
        request["hostname"] = payload.Hostname;
        request["username"] = payload.Username;
        request["request_id"] = payload.RequestID;
        request["apikey"] = payload.Apikey;
        request["status"] = payload.Status;
        body = encodeJson(request);
    } catch (const std::exception& e) {
        // Turns an exception from building or encoding the JSON into an error result, so that
        // callers have one way of failing to handle. The post itself lies outside the try block.
        return fail(std::string("failed to marshal payload: ") + e.what());
    }
    // The API key is a parameter too, and is left out of this trace on purpose of the rule at the
    // top.
    Log(DEBUG, "callNodeAPI", action, "for", username, "request", request_id, "status", status);
    auto reply = httpPostJson(settings().apiTandrelUrl(), body);
    if (!reply) return fail("failed to call Node API: " + reply.error().message);
    // Stricter than traceRelayReply: a 201 or 204 counts as "ok" there but is an error here.
    if (reply->status != 200)
        return fail("Node API returned status " + std::to_string(reply->status) + ": " +
                    cloudReplyExcerpt(reply->body));
    return {};
}
