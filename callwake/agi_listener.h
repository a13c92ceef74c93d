// The call-wake service's FastAGI listener: the dialplan line of every provisioned
// extension, AGI(agi://localhost:8181), lands here.
#pragma once

#include "core/error.h"

// Reads the service's settings, binds TANDREL_AGI_ADDR and serves calls on the HTTPS
// listener's I/O threads. An error means the service could not start (a bad setting, a
// refused or failed bind); start-up ends then, as for the HTTPS port.
Result<> startCallWake();

// The port the listener bound (useful when the setting names port 0).
unsigned short callWakeListeningPort();

// Any thread: the listener takes no new call from now on (the clean stop); calls under
// way go on.
void stopCallWake();
