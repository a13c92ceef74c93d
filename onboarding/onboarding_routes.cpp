#include "onboarding/onboarding_routes.h"

#include "net/routes.h"
#include "onboarding/checkin.h"
#include "onboarding/join_page.h"
#include "onboarding/joinrequest_endpoints.h"

void registerOnboardingRoutes() {
    const std::pair<const char*, HttpHandler> routes[] = {
        {"/join", joinPage},
        {"/new-joinrequest", newJoinRequestDb},
        {"/remove-joinrequest", handelerRemoveJoinRequest},
        {"/get-joinrequest", getRequestToJoinDb},
        {"/checkin", checkinPage},
        {"/checkout", checkoutPage},
    };
    for (const auto& [path, handler] : routes) {
        registerRoute(path, handler);
        setRouteBodyLimit(path, onboardingBodyLimit);
    }
}
