// The effects of the PBX events the event task consumes. Each runs on the event task,
// one event at a time in arrival order; the delayed broadcasts go out on a timer and
// hold up nothing.
#pragma once

#include "ami/ami_client.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

using AmiEventHeaders = std::map<std::string, std::string>;

// How long CONTACT_STATUS and AMI_AOR_LIST_COMPLETE wait before they go out.
inline constexpr std::chrono::milliseconds amiBroadcastDelay{5000};

// Stores the event, keeps the AOR's extension in step (memory and database) and
// broadcasts CONTACT_STATUS after the delay.
void onAMIContactStatus(const AmiEventHeaders& headers);

// An extension's "Status" and "Contacts" (AOR/URI items joined by ",") after a contact
// of the AOR changed: "Removed" drops the contact, any other status keeps or adds it.
struct ExtensionContacts {
    std::string status;
    std::string contacts;
};
ExtensionContacts contactsAfterStatus(const ExtensionContacts& before, const std::string& aor, const std::string& uri,
                                      const std::string& status);
void onAMIAorList(const AmiEventHeaders& headers);
void onAMIAorListComplete();
void onAMICoreShowChannel(const AmiEventHeaders& headers);
// Counts a missed call for a channel that was never answered.
void onAMISoftHangupRequest(const AmiEventHeaders& headers);
// Whether the event's channel is up (answered, bridged, parked).
bool channelWasAnswered(const AmiEventHeaders& headers);
void onAMIReload(const AmiEventHeaders& headers);

// Whether a "Reload" of this module re-reads the PJSIP configuration: no module, "pbx",
// "core", "All" (a full "module reload" on current releases) or any res_pjsip module.
bool reloadModuleTriggersSync(const std::string& module);

// The texts sent to the apps.
std::string contactStatusMessage(const AmiEventHeaders& headers);
std::string coreShowChannelMessage(const AmiEventHeaders& headers);
inline constexpr std::string_view aorListCompleteMessage = R"({"type":"AMI_AOR_LIST_COMPLETE"})";

// Runs the effect of one event by its exact name; other events are ignored.
void dispatchAmiEvent(const AmiEvent& event);
