// Broadcasts that go out a while after the PBX event that made them (CONTACT_STATUS,
// AMI_AOR_LIST_COMPLETE), on a timer of their own: the event task goes straight on
// with the next event, and a reconnection never waits for a pending broadcast.
#pragma once

#include <chrono>
#include <string>

// Sends the text to every app once the delay has passed. Texts go out in the order
// of their due times, and those due at the same time in the order they were handed
// in, so the effects of one endpoint's events keep their order.
void broadcastLater(std::string text, std::chrono::milliseconds delay);
