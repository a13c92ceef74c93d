#include "pbxconf/reload.h"

// Filled in with the PJSIP readers and the data store.
Result<> reloadTandrel() { return {}; }
