// The /static/ route: files below the static folder of the working directory.
#pragma once

#include "net/http.h"

#include <string>
#include <string_view>

// Serves the request path below "/static/" from ./static: content type, byte ranges,
// conditional requests by modification time, index.html or a listing for a folder.
// Paths that lead outside the folder ("..", symlinks) are refused.
void serveStaticFiles(const HttpRequest& request, HttpResponse& response);

// The content type of a file name by its extension, empty when unknown.
std::string contentTypeByExtension(std::string_view fileName);
