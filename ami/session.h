// The process-wide AMI session (`glo_ami`) and the session task that opens it.
#pragma once

#include "ami/ami_client.h"

#include <memory>

using AmiSession = std::shared_ptr<AmiClient>;

// `glo_ami`: absent (null) until the session task has connected; from then on the
// same client for the life of the process, across reconnections.
AmiSession amiSession();
// Whether the session is logged in with events on (false before start and from a network
// failure until the reconnection is back).
bool amiLinkUp();
// Publishes a session (start-up; tests that drive the AMI operations directly).
void setAmiSession(AmiSession session);

// Installs the event task on a client: events are dispatched to their effects one at
// a time, and a network failure reconnects every second until it succeeds.
void attachEventTask(AmiClient& client);

// The session task (start-up step 17): loads the contact statuses and extensions,
// connects, logs in, pings, turns events on, syncs the PBX configuration and asks for
// the AOR list. Its fatal cases end the process with status 1. Returns once the
// session runs; the event task carries on on the client's own threads.
void startAMI();
