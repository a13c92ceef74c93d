#include "core/server.h"

// Filled in with the HTTPS listener.
Result<> startWSServerTLS() { return {}; }
