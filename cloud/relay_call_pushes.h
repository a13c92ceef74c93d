// The call pushes (PUSH_NOTIFY_DATA of INCOMING_CALL and CALL_ENDED), which come in
// bursts: one thread drives all of them at once over a few connections it keeps to the
// cloud service, so that a burst costs no handshake and no thread wake-up per push, and
// only one thread competes with the I/O threads (which take the next calls) for the cores.
// Each push is the same request httpPushNotifyData sends, with the same checks and trace.
#pragma once

#include "cloud/relay.h"

#include <cstddef>
#include <string>

// Pushes waiting or under way at most: a burst of as many calls as may wake at once,
// twice over (offer and end).
inline constexpr std::size_t callPushQueueLimit = 4096;

// Queues the push for the sending thread; false (nothing queued) when the queue is full,
// and the caller sends it another way.
bool queueCallPush(const std::string& username, const RelayTable& data);
