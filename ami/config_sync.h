// The PJSIP configuration sync: makes `extensions` (memory and database) agree with
// the PBX's parsed pjsip.endpoint.conf.
#pragma once

#include "ami/pbx_json.h"
#include "ami/session.h"

#include <string>
#include <string_view>

// Runs one sync over the session. Syncs never overlap: a second caller waits for the
// first to finish. Every outcome is traced; callers go on regardless.
void amiGetConfigJson(const AmiSession& session);
