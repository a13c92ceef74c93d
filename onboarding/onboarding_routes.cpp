#include "onboarding/onboarding_routes.h"

#include "core/routes.h"
#include "onboarding/checkin.h"
#include "onboarding/join_page.h"
#include "onboarding/joinrequest_admin.h"
#include "onboarding/joinrequest_endpoints.h"

void registerOnboardingRoutes() {
    const std::pair<const char*, HttpHandler> routes[] = {
        {"/join", joinPage},
        {"/join-approve", handleApproveJoinRequest},
        {"/join-deny", handleDenyJoinRequest},
        {"/new-joinrequest", newJoinRequestDb},
        {"/remove-joinrequest", handelerRemoveJoinRequest},
        {"/get-joinrequest", getRequestToJoinDb},
        {"/joinrequests", joinRequestsPage},
        {"/deletejoin", deleteJoin},
        {"/join/action", approveOrDenyJoinRequestHandler},
        {"/checkin", checkinPage},
        {"/checkout", checkoutPage},
    };
    for (const auto& [path, handler] : routes) {
        registerRoute(path, handler);
        setRouteBodyLimit(path, onboardingBodyLimit);
    }
}
