// The console's /reload: behind the administrator gate, runs the PBX configuration sync
// and sends the browser back to the extensions list.
#pragma once

struct HttpRequest;
struct HttpResponse;

void reloadHandler(const HttpRequest& request, HttpResponse& response);
