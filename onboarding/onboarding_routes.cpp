/*
 * Binds the onboarding handlers to their paths. The whole table goes through
 * registerWithOnboardingLimit, which registers each path and then sets its body limit, so a route
 * added to the table gets the limit without further work.
 */
#include "onboarding/onboarding_routes.h"

#include "net/route_paths.h"
#include "net/routes.h"
#include "onboarding/checkin.h"
#include "onboarding/join_page.h"
#include "onboarding/joinrequest_endpoints.h"

void registerWithOnboardingLimit(std::initializer_list<std::pair<const char*, HttpHandler>> routes) {
    for (const auto& [path, handler] : routes) {
        registerRoute(path, handler);
        setRouteBodyLimit(path, onboardingBodyLimit);
    }
}

void registerOnboardingRoutes() {
    registerWithOnboardingLimit({
        {routepath::join, joinPage},
        {routepath::newJoinRequest, newJoinRequestDb},
        {routepath::removeJoinRequest, handelerRemoveJoinRequest},
        {routepath::getJoinRequest, getRequestToJoinDb},
        {routepath::checkin, checkinPage},
        {routepath::checkout, checkoutPage},
    });
}
