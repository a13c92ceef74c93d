// The worker pools: everything that may block (database, AMI waits, cloud calls,
// child processes, sleeps) runs on one of them, never on an I/O thread.
//
// Two lanes. The general pool runs console pages, onboarding, the hub's messages and
// the server's own background jobs. Client API requests ("/api") run on a pool of their
// own, shared fairly among client addresses, with a bounded number in flight per
// address: a flood of slow API requests (call history over a large table) then waits
// behind itself, never in front of a console page or an app's WebSocket message.
#pragma once

#include "core/fair_job_pool.h"

#include <functional>
#include <string>

// Starts the general pool with the given number of threads; called once at start-up.
void startWorkers(int threads);

// Queues a job on the general pool. Jobs run in no particular order.
void postToWorkers(std::function<void()> job);

// Starts the client API's pool: its threads (keep them below the database pool's
// connections, so that the console always finds one) and the requests one client
// address may have waiting or running. Called once at start-up; without it the pool
// starts with the settings' values on first use.
void startApiWorkers(int threads, int perAddress);

// Requests waiting on the client API's pool from all addresses together, beyond which
// new ones are refused (4096: seconds of work for the pool even at its fastest).
inline constexpr std::size_t apiQueueLimit = 4096;

// Queues a client API job under the caller's address (as getIP gives it); anything but
// Queued means the job was dropped and the caller answers "busy".
FairJobPool::Admission postToApiWorkers(const std::string& address, std::function<void()> job);
