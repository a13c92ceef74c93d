#include "onboarding/onboarding_routes.h"

#include "core/route_paths.h"
#include "core/routes.h"
#include "onboarding/checkin.h"
#include "onboarding/join_page.h"
#include "onboarding/joinrequest_admin.h"
#include "onboarding/joinrequest_endpoints.h"

void registerOnboardingRoutes() {
    const std::pair<const char*, HttpHandler> routes[] = {
        {routepath::join, joinPage},
        {routepath::joinApprove, handleApproveJoinRequest},
        {routepath::joinDeny, handleDenyJoinRequest},
        {routepath::newJoinRequest, newJoinRequestDb},
        {routepath::removeJoinRequest, handelerRemoveJoinRequest},
        {routepath::getJoinRequest, getRequestToJoinDb},
        {routepath::joinRequests, joinRequestsPage},
        {routepath::deleteJoin, deleteJoin},
        {routepath::joinAction, approveOrDenyJoinRequestHandler},
        {routepath::checkin, checkinPage},
        {routepath::checkout, checkoutPage},
    };
    for (const auto& [path, handler] : routes) {
        registerRoute(path, handler);
        setRouteBodyLimit(path, onboardingBodyLimit);
    }
}
