// The console's page templates, parsed once at start-up.
#pragma once

#include "core/error.h"

// Parses every page template from templates/ in the working directory. A missing or
// unparsable file is an error with exit status 2.
Result<> loadTemplates();
