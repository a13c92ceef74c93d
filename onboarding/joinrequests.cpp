#include "onboarding/joinrequests.h"

// The join-request table arrives with onboarding; until then there is nothing to load.
void dbLoadJoinRequests() {}
