// config.json, roles.json and extension_range.json.
#pragma once

#include "core/error.h"

// Reads and completes config (a fatal case is an error with its exit status).
Result<> readFileConfig();
// Traces the whole configuration table with the secret keys masked.
void traceConfig();
void readFileRoles();
void readFileExtensionRange();
