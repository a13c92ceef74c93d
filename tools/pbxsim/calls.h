// pbxsim: simulated calls. Each call the simulator makes ends in the PBX's call-detail
// table as Asterisk (through FreePBX) records it, so call history has something to read.
//
// The table is `cdr` in the database that PBXSIM_CDR_DB names as HOST:PORT/DATABASE
// (user PBXSIM_CDR_DB_USER, default root; password PBXSIM_CDR_DB_PASSWORD); the database
// and the table, with FreePBX's columns and indexes, are created when missing.
#pragma once

#include "core/json.h"

namespace pbxsim {

// The control request {"cmd":"record_call","from":"1001","to":"1002"} with the optional
// members "disposition" ("ANSWERED", "NO ANSWER", "BUSY", "FAILED"; default ANSWERED),
// "duration" and "billsec" (seconds), "clid" (default "<from>") and "ago" (seconds
// before now that the call began, default the duration). Answers {"ok":true,
// "uniqueid":...} once the row is written.
OrderedJson simulateCall(const Json& request);

}  // namespace pbxsim
