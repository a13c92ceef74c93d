#include "cloud/registration.h"

// Filled in with the cloud link.
void registerTdServer() {}
void setAIPServerIPv4() {}
