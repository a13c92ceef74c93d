// The PJSIP configuration sync: makes `extensions` (memory and database) agree with
// the PBX's parsed pjsip.endpoint.conf.
#pragma once

#include "ami/session.h"

#include <string>
#include <string_view>

// Runs one sync over the session. Syncs never overlap: a second caller waits for the
// first to finish. Every outcome is traced; callers go on regardless.
void amiGetConfigJson(const AmiSession& session);

// The PBX writes control characters and non-UTF-8 bytes raw inside its JSON texts;
// this escapes them (as \u00XX, reading such bytes as Latin-1) so a JSON reader
// accepts the text. Everything else is left as it is.
std::string strictJsonText(std::string_view text);
