#include "ami/events.h"

#include "ami/config_sync.h"
#include "ami/contact_status.h"
#include "ami/delayed_broadcast.h"
#include "ami/extension_saves.h"
#include "ami/session.h"
#include "core/guarded_slot.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/state.h"
#include "core/text.h"
#include "hub/ws_hub.h"
#include "store/cdr_index.h"
#include "store/extensions.h"
#include "store/users.h"

namespace {

GuardedSlot<std::function<void(const AmiEventHeaders&)>>& contactStatusObserver() {
    static auto* slot = new GuardedSlot<std::function<void(const AmiEventHeaders&)>>;
    return *slot;
}

std::string valueOf(const AmiEventHeaders& headers, const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string typedMessage(std::string_view type, const AmiEventHeaders& headers) {
    // Exactly one blank between the comma and "data", as the apps expect.
    return std::string(R"({"type":")") + std::string(type) + R"(", "data":)" + encodeJson(Json(headers)) + "}";
}

}  // namespace

std::string contactStatusMessage(const AmiEventHeaders& headers) { return typedMessage("CONTACT_STATUS", headers); }

std::string coreShowChannelMessage(const AmiEventHeaders& headers) {
    return typedMessage("ON_AMI_CORESHOWCHANNEL", headers);
}

ExtensionContacts contactsAfterStatus(const ExtensionContacts& before, const std::string& aor, const std::string& uri,
                                      const std::string& status) {
    const std::string item = aor + "/" + uri;
    std::vector<std::string> items = splitOn(before.contacts, ',');
    std::erase_if(items, [&](const std::string& each) { return each.empty() || each == item; });
    if (status != "Removed") items.push_back(item);
    ExtensionContacts after;
    for (const std::string& each : items) after.contacts += (after.contacts.empty() ? "" : ",") + each;
    // As the AOR list says it: any contact makes the extension reachable, unless the
    // only one left has just failed its qualify.
    if (items.empty()) after.status = "";
    else if (status == "Unreachable" && items.size() == 1) after.status = "Unreachable";
    else after.status = "Reachable";
    return after;
}

namespace {

// Keeps the directory's status and contacts of the AOR's extension in step with the
// PBX between two AOR list queries.
void applyContactStatus(const AmiEventHeaders& headers, const std::string& aor) {
    std::string uri = valueOf(headers, "Uri");
    if (uri.empty()) return;
    std::string status;
    {
        auto lock = lockStateExclusive();
        Extension* extension = findExtensionLocked(aor);
        if (!extension) return;
        ExtensionContacts after = contactsAfterStatus({extension->Status, extension->Contacts}, aor, uri,
                                                      valueOf(headers, "Contactstatus"));
        if (after.status == extension->Status && after.contacts == extension->Contacts) return;
        extension->Status = after.status;
        extension->Contacts = after.contacts;
        status = after.status;
    }
    Log(DEBUG, "onAMIContactStatus: extension", aor, "now", status);
    saveExtensionSoon(aor);
}

}  // namespace

void onAMIContactStatus(const AmiEventHeaders& headers) {
    auto aor = headers.find("Aor");
    if (aor == headers.end()) return;
    Log(DEBUG, "onAMIContactStatus", aor->second);
    if (auto observer = contactStatusObserver().get()) observer(headers);
    storeContactStatus(aor->second, headers);
    writeFileAMIContactStatus();  // on a worker: the next event never waits for the file
    applyContactStatus(headers, aor->second);
    broadcastLater(contactStatusMessage(headers), amiBroadcastDelay);
}

void setContactStatusObserver(std::function<void(const AmiEventHeaders&)> observer) {
    contactStatusObserver().set(std::move(observer));
}

void onAMIAorList(const AmiEventHeaders& headers) {
    auto name = headers.find("Objectname");
    if (name == headers.end()) return;
    auto contacts = headers.find("Contacts");
    Extension copy;
    {
        auto lock = lockStateExclusive();
        Extension* extension = findExtensionLocked(name->second);
        if (!extension || contacts == headers.end()) return;
        extension->Status = contacts->second.empty() ? "" : "Reachable";
        extension->Contacts = contacts->second;
        copy = *extension;
    }
    Log(DEBUG, "onAMIAorList", copy.Number, copy.Status);
    (void)dbUpsertExtension(DbContext::withTimeout(std::chrono::seconds(60)), copy);
}

void onAMIAorListComplete() { broadcastLater(std::string(aorListCompleteMessage), amiBroadcastDelay); }

void onAMICoreShowChannel(const AmiEventHeaders& headers) {
    // The list item carries the ActionID of the server's own request, which means
    // nothing to the apps.
    AmiEventHeaders channel = headers;
    channel.erase("Actionid");
    broadcast(coreShowChannelMessage(channel));
}

bool channelWasAnswered(const AmiEventHeaders& headers) {
    // ChannelState 6 is "Up"; the PBX reports both.
    return valueOf(headers, "Channelstatedesc") == "Up" || valueOf(headers, "Channelstate") == "6";
}

void onAMISoftHangupRequest(const AmiEventHeaders& headers) {
    // The PBX asks for this hang-up at the end of every call, and on parking and
    // transfers too: only a caller's channel that never came up is a missed call.
    if (channelWasAnswered(headers)) return;
    auto callerId = headers.find("Calleridnum");
    auto exten = headers.find("Exten");
    auto uniqueId = headers.find("Uniqueid");
    if (callerId == headers.end() || exten == headers.end() || uniqueId == headers.end()) return;
    dbUpdateUserMissedCall(exten->second, callerId->second, uniqueId->second);
}

bool reloadModuleTriggersSync(const std::string& module) {
    return module.empty() || module == "pbx" || module == "core" || module == "All" ||
           module.starts_with("res_pjsip");
}

void onAMIReload(const AmiEventHeaders& headers) {
    std::string module = valueOf(headers, "Module");
    Log(INFO, "AMI Reload event: module=" + module + " status=" + valueOf(headers, "Status") +
                  " msg=" + valueOf(headers, "Message"));
    if (reloadModuleTriggersSync(module)) amiGetConfigJson(amiSession());
}

void dispatchAmiEvent(const AmiEvent& event) {
    const std::string& name = event.name;
    countAmiEvent(name);
    if (name == "ContactStatus") onAMIContactStatus(event.headers);
    else if (name == "AorList") onAMIAorList(event.headers);
    else if (name == "AorListComplete") onAMIAorListComplete();
    else if (name == "CoreShowChannel") onAMICoreShowChannel(event.headers);
    else if (name == "SoftHangupRequest") onAMISoftHangupRequest(event.headers);
    else if (name == "Reload") onAMIReload(event.headers);
    // The PBX writes a call's history rows as the call ends: the copy reads them now
    // rather than at the next history request.
    else if (name == "Hangup") noteCdrChanged();
}
