// The worker pool: everything that may block (database, AMI waits, cloud calls,
// child processes, sleeps) runs here, never on an I/O thread.
#pragma once

#include <functional>

// Starts the pool with the given number of threads; called once at start-up.
void startWorkers(int threads);

// Queues a job on the pool. Jobs run in no particular order.
void postToWorkers(std::function<void()> job);
