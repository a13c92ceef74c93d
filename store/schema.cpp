#include "store/schema.h"

// Filled in with the database layer.
Result<> initDB() { return {}; }
Result<> initTables() { return {}; }
