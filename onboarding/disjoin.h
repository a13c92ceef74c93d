// "DISJOIN" of the client API: an app leaves the server, and its user goes with
// everything attached to it.
#pragma once

#include "core/json.h"

#include <string>

// Removes the user (bindings, registrations' apps told, rows) and answers
// {"statusCode":200}.
OrderedJson httpDisJoinResponse(const std::string& username);
