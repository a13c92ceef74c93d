// The console route that re-syncs the extensions from the PBX.
#include "console/session.h"
#include "core/http.h"
#include "core/log.h"
#include "pbxconf/reload.h"

#include <functional>

void reloadHandler(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    // The sync over the AMI session plugs in here once the PBX link runs it.
    Log(DEBUG, "reloadHandler: configuration sync requested");
    httpRedirect(response, "/extensions");
}
