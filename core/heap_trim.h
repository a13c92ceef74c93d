// Gives freed heap pages back to the system once a burst of connections is over.
//
// A TLS handshake allocates far more than the connection it leaves behind keeps
// (record buffers, key exchange, signing), and a few thousand of them at once leave
// freed holes between the long-lived state of the connections. malloc reuses the holes
// but keeps their pages resident; trimming hands whole free pages back. The same goes
// for the state of many connections that end together.
#pragma once

#include <functional>

// A connection began or ended. Cheap: one atomic increment.
void noteConnectionChurn();

// The listener calls this twice a second. The first tick without churn after some
// runs `trim` (malloc_trim on a worker in the server), then ticks stay idle until the
// next churn.
void heapTrimTick(const std::function<void()>& trim);

// Trims the heap now; blocks for a moment on large heaps.
void trimHeap();
