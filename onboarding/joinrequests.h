// The join-request store.
#pragma once

// Loads the join requests from the database into memory; a failure is only traced.
void dbLoadJoinRequests();
