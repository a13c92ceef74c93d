// Creating an extension in the PBX through AMI: the three PJSIP sections (written by
// the PBX's configuration-update action), the dialplan line, the module reload and
// the directory entry; and unregistering an extension's contacts.
#pragma once

#include "ami/session.h"

#include <string>

// Whether the text may be provisioned as an extension number: one to nine decimal
// digits, as the rest of the system accepts. The number becomes a configuration section
// name and a dialplan line, so anything else (a comma, a line break, a bracket) could
// add configuration or dialplan of its own. Every function below refuses other numbers
// before anything is sent to the PBX or written.
bool isProvisionableExtension(const std::string& exten);

// The three configuration updates; true when the PBX accepted the action.
bool amiUpdateconfigPjsipAor(const AmiSession& session, const std::string& exten);
bool amiUpdateconfigPjsipAuth(const AmiSession& session, const std::string& exten, const std::string& password);
bool amiUpdateconfigPjsipEndpoint(const AmiSession& session, const std::string& exten);

// The dialplan line of a provisioned extension.
std::string dialplanLine(const std::string& exten);

// Adds the line to <asterisk_conf_path>/extensions_custom.conf unless a line of the
// file already holds "exten=>" + exten + "," (blanks ignored, comments included), then
// reloads the modules on `glo_ami`. A missing file is created (mode 0644); a file that
// cannot be read or written is traced and left alone, with no reload.
void upsertExtensionsCustomConf(const std::string& exten, const std::string& line);

// Provisions the extension: true when the three sections, the dialplan line, the
// module reload and the directory entry (marked "td", with the secret) are in place.
// On false nothing may be bound to it; sections already written stay. A number that is
// not provisionable is refused with nothing sent or written.
bool amiAddPJSIPExtension(const AmiSession& session, const std::string& exten, const std::string& secret,
                          const std::string& displayname);

// Sends "PJSIPUnregister" for the endpoint on `glo_ami` and traces the answer.
void unregisterPJSIPExtensionn(const std::string& exten);

// The display name for a new entry: the given one, else the number, at most 25 bytes
// and never cut inside a UTF-8 character.
std::string provisionedDisplayName(const std::string& exten, const std::string& displayname);
