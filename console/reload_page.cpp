// The console route that re-syncs the extensions from the PBX.
#include "console/reload_page.h"

#include "ami/config_sync.h"
#include "ami/session.h"
#include "console/session.h"
#include "core/log.h"
#include "net/http.h"
#include "net/route_paths.h"

#include <functional>

void reloadHandler(const HttpRequest& request, HttpResponse& response) {
    // A refused request ends here, its reply left to requireAdminPost.
    if (!requireAdminPost(request, response)) return;
    Log(DEBUG, "reloadHandler: configuration sync requested");
    // Runs within the request: the message and the redirect are set only after this call returns.
    amiGetConfigJson(amiSession());
    setFlash(response, "The extensions were read again from the PBX.");
    httpRedirect(response, routepath::extensions);
}
