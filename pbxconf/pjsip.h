// The PBX's SIP accounts as the service sees them: `extensions_auth` (SIP user
// name -> password) and `endpoints` (endpoint section -> its options), read from
// the PJSIP files in config["asterisk_conf_path"], with their JSON snapshots in
// the working directory.
//
// Both tables live here, guarded by the state lock, and only grow or change while
// the process runs: a section removed from the files keeps its entry. Look-ups
// hand out copies and take the state lock themselves; call them without it.
#pragma once

#include "core/error.h"

#include <map>
#include <optional>
#include <string>

using EndpointOptions = std::map<std::string, std::string>;
using EndpointsTable = std::map<std::string, EndpointOptions>;
using ExtensionsAuthTable = std::map<std::string, std::string>;

inline constexpr const char* extensionsAuthSnapshotFile = "extensions_auth.json";
inline constexpr const char* endpointsSnapshotFile = "endpoints.json";

// The password of a SIP user name; nothing when it has no entry.
std::optional<std::string> findExtensionAuth(const std::string& user);
// The options of an endpoint section; nothing when there is no such section.
std::optional<EndpointOptions> findEndpoint(const std::string& name);
// One option of an endpoint section (e.g. "callerid"); nothing when either is missing.
std::optional<std::string> findEndpointOption(const std::string& name, const std::string& option);
// Copies of the whole tables.
ExtensionsAuthTable allExtensionsAuth();
EndpointsTable allEndpoints();

// The four readers. Each reads its whole file first and applies what it found
// under the exclusive state lock only when the file was read completely, then
// writes the snapshot. A file that cannot be opened or read (a line over 64 KiB
// included) changes nothing and is an error with exit status 1 and the open or
// read error text; whether that ends the process is the caller's decision.
Result<> loadExtensionsAuth();        // pjsip.auth.conf
Result<> loadCustomExtensionsAuth();  // pjsip.auth_custom.conf, templates skipped
Result<> loadEndpoints();             // pjsip.endpoint.conf
Result<> loadCustomEndpoints();       // pjsip.endpoint_custom.conf, templates skipped

// Snapshots in the working directory, compact with sorted keys and no trailing
// newline: extensions_auth.json (mode 0600, it holds passwords) and endpoints.json
// (mode 0644). The readers trace a failure and go on; the error is returned for
// callers that care.
Result<> writeFileExtensionsAuth();
Result<> writeFileEndpoints();

// Empties both tables. For tests only: the running service never removes entries.
void resetPjsipTables();
