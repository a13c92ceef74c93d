#include "console/templates.h"

// Filled in with the console templates.
Result<> loadTemplates() { return {}; }
