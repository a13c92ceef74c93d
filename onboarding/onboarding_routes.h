// Puts the onboarding handlers on the route table: the join, the plain join-request
// endpoints, check-in and check-out (the console registers the join-request pages).
#pragma once

#include "net/http.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

// Largest request body of an onboarding route: every one carries a small JSON object
// or form (a profile and a few ids), so 1 MiB leaves ample room, as for "/api".
inline constexpr std::size_t onboardingBodyLimit = 1024 * 1024;

void registerOnboardingRoutes();

// Puts each handler on its path with the onboarding body limit (the console's
// join-request pages share it).
void registerWithOnboardingLimit(std::initializer_list<std::pair<const char*, HttpHandler>> routes);
