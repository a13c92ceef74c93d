// The effects of the PBX events the event task consumes. Each runs on the event task,
// one event at a time in arrival order; the 5-second waits hold up later events.
#pragma once

#include "ami/ami_client.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

using AmiEventHeaders = std::map<std::string, std::string>;

// How long CONTACT_STATUS and AMI_AOR_LIST_COMPLETE wait before they go out.
inline constexpr std::chrono::seconds amiBroadcastDelay{5};

void onAMIContactStatus(const AmiEventHeaders& headers);
// Told of every "ContactStatus" event as it arrives, before its broadcast waits (the
// call-wake service rings a callee as soon as a contact registers). main.cpp sets it.
void setContactStatusObserver(std::function<void(const AmiEventHeaders&)> observer);
void onAMIAorList(const AmiEventHeaders& headers);
void onAMIAorListComplete();
void onAMICoreShowChannel(const AmiEventHeaders& headers);
void onAMISoftHangupRequest(const AmiEventHeaders& headers);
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
