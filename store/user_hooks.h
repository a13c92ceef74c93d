// What the users and user-extension store needs from the subsystems above it: the
// WebSocket hub (live connections), the PBX link (unregister), the PBX configuration
// view (SIP passwords, endpoint caller ids) and the cloud relay (data push).
//
// The store sits below those subsystems, so main.cpp plugs their functions in here at
// start-up. A member left empty does nothing (or finds nothing), except
// findRegistrationsByExten, which then reads the registrations table itself. Every
// hook is called without the state lock held, so a hook may take it itself.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The two facts of a device registration that user deletion needs.
struct DeviceRegistrationRef {
    std::string username;
    std::string deviceToken;
};

struct UserStoreHooks {
    // The registrations whose extension is exactly `exten`, in table order (findClientsByExten).
    std::function<std::vector<DeviceRegistrationRef>(const std::string& exten)> findRegistrationsByExten;
    // Queues `text` as one text frame on every connected client whose device token
    // equals `deviceToken`, without waiting for the peers; returns how many took it.
    std::function<int(const std::string& deviceToken, const std::string& text)> sendTextToDeviceToken;
    // The cloud relay's data push (httpPushNotifyData).
    std::function<void(const std::string& username, const std::map<std::string, std::string>& data)>
        pushNotifyData;
    // Asks the PBX to unregister the extension's contacts (unregisterPJSIPExtensionn).
    std::function<void(const std::string& exten)> unregisterExtension;
    // The SIP password of `exten` in extensions_auth; nothing when it has no entry.
    std::function<std::optional<std::string>(const std::string& exten)> extensionPassword;
    // The "callerid" option of the endpoint section `exten` in endpoints; nothing
    // when there is no section or no such option.
    std::function<std::optional<std::string>(const std::string& exten)> endpointCallerId;
};

// Replaces the hooks (start-up, tests). Safe to call while other tasks run.
void setUserStoreHooks(UserStoreHooks hooks);
// A copy of the hooks in force.
UserStoreHooks userStoreHooks();
