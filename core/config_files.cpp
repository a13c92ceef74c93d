#include "core/config_files.h"

// Filled in with the configuration files.
Result<> readFileConfig() { return {}; }
void traceConfig() {}
void readFileRoles() {}
void readFileExtensionRange() {}
