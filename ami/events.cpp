#include "ami/events.h"

#include "ami/config_sync.h"
#include "ami/contact_status.h"
#include "ami/session.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/state.h"
#include "hub/ws_hub.h"
#include "store/extensions.h"
#include "store/users.h"

#include <thread>

namespace {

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

void onAMIContactStatus(const AmiEventHeaders& headers) {
    auto aor = headers.find("Aor");
    if (aor == headers.end()) return;
    Log(DEBUG, "onAMIContactStatus", aor->second);
    storeContactStatus(aor->second, headers);
    (void)writeFileAMIContactStatus();  // traced where it fails; the broadcast goes on
    std::string text = contactStatusMessage(headers);
    std::this_thread::sleep_for(amiBroadcastDelay);
    broadcast(text);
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

void onAMIAorListComplete() {
    std::this_thread::sleep_for(amiBroadcastDelay);
    broadcast(std::string(aorListCompleteMessage));
}

void onAMICoreShowChannel(const AmiEventHeaders& headers) { broadcast(coreShowChannelMessage(headers)); }

void onAMISoftHangupRequest(const AmiEventHeaders& headers) {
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
}
