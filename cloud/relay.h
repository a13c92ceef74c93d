// Requests that relay notifications, e-mail and account look-ups through the cloud
// service. Every call is synchronous and blocking: run it on a worker or request task.
// A transport failure is traced and the relay returns as if it had sent nothing (only
// callNodeAPI reports it).
#pragma once

#include "core/error.h"
#include "net/http_client.h"

#include <map>
#include <string>
#include <vector>

using RelayTable = std::map<std::string, std::string>;

// Push notification of a new chat message to `to`'s devices, through the server
// registration endpoint; nothing is checked and the outcome is only traced.
void pushNotify(const std::string& to, const std::string& title, const std::string& body);
// Push notification to every user whose role is "admin".
void pushNotifiyAdmins(const std::string& title, const std::string& body);
// Push notification to a ","-joined list of usernames; sends nothing when any is unknown.
void httpPushNotify(const std::string& recipients, const std::string& title, const std::string& body);
// Data notification to one known user; `data` travels as the text of a JSON object.
void httpPushNotifyData(const std::string& username, const RelayTable& data);
// (The call pushes go through queueCallPush, cloud/relay_call_pushes.h.)
// E-mail through the cloud service; the recipient is not checked.
void httpEmailNotify(const std::string& to, const std::string& subject, const std::string& body);
// Looks up a cloud account by name or e-mail: "username" and, when present, "email",
// "name", "photo". Empty when the account is unknown or the look-up failed.
RelayTable httpGetUserName(const std::string& username);

// The profile part of a new cloud account.
struct SignupProfile {
    std::string lastName;
    std::string dob;
    std::string sex;
    std::string address;
    std::string phoneNumber;
    std::string imageUrl;
    std::string tdroleid = "guest";
};
// Asks the cloud service to create the account when it has none; the answer is only traced.
void httpTdAdminSignupUserIfNeeded(const std::string& username, const std::string& password,
                                   const std::string& email, const std::string& firstName,
                                   const SignupProfile& profile);

// The body of UPDATE_JOINREQUEST_STATUS, in field order.
struct UpdateJoinRequestPayload {
    std::string Action;
    std::string Hostname;
    std::string Username;
    std::string RequestID;
    std::string Apikey;
    std::string Status;
};
// Reports a join-request status; success is HTTP status 200 only.
Result<> callNodeAPI(const std::string& action, const std::string& hostname, const std::string& username,
                     const std::string& request_id, const std::string& apikey, const std::string& status);

namespace relaydetail {
// The ","-joined recipient list of pushNotifiyAdmins.
std::string joinRecipients(const std::vector<std::string>& usernames);
// The sends behind httpPushNotify and httpPushNotifyData, after their recipients were checked.
void postPushNotify(const std::string& recipients, const std::string& title, const std::string& body);
void postPushNotifyData(const std::string& username, const RelayTable& data);
// Whether httpPushNotifyData sends to this user at all (a known one); traces a refusal.
bool isPushNotifyDataRecipient(const std::string& username);
// The body of PUSH_NOTIFY_DATA, in field order.
std::string pushNotifyDataBody(const std::string& username, const RelayTable& data);
// Counts and traces a relay's reply (never its content) or its failure.
void traceRelayReply(const char* action, const Result<HttpReply>& reply);
}  // namespace relaydetail
