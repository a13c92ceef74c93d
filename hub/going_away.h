// The hub's part of a clean stop: every app is told the server goes away.
#pragma once

#include <chrono>
#include <cstddef>

// Sends every connection of `clients` a close frame with 1001 "going away" and waits
// until they have all left the table or `wait` has passed; gives how many were left.
size_t closeAllClientsGoingAway(std::chrono::milliseconds wait);
