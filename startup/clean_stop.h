// SIGTERM and SIGINT. During start-up they end the process at once with status 0
// (nothing serves yet, nothing waits to be saved). Once the service runs they start the
// clean stop: the listener takes no new connection, every app gets a close frame with
// "going away", the registrations save in progress finishes and the last changes are
// saved, then the process exits 0. A stop that takes longer than cleanStopLimit exits 1.
#pragma once

#include <chrono>

// Long enough for a save of every registration over a slow database, well inside
// systemd's own stop time-out (TimeoutStopSec=30 in the unit), after which it kills.
inline constexpr std::chrono::seconds cleanStopLimit{20};
// How long the apps have to take their close frame before the save goes on without them.
inline constexpr std::chrono::seconds goingAwayWait{3};

// Call first in main, before any thread starts: blocks both signals in every thread
// and starts the one thread that waits for them.
void installStopSignals();
// The listeners are up, so apps may register: a signal from now on runs the clean stop.
void markServing();
