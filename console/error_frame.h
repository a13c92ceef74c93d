// Console failures stay plain text for programs (the tests, scripts), but a browser
// that asks for HTML gets the same status and text inside the console's frame, with a
// link back to the list the page belongs to, instead of a dead end.
#pragma once

#include "net/http.h"
#include "net/route_paths.h"

#include <string>
#include <string_view>

// Wraps a console page: a plain-text answer of status 400 or above to a request whose
// Accept names text/html becomes the framed page.
HttpHandler withFramedErrors(HttpHandler handler);

// The framed page for a failure text on a console path (for the tests and the wrapper).
std::string framedErrorPage(std::string_view path, int status, std::string_view text);

// The console paths whose failures are framed.
inline constexpr std::string_view framedConsolePaths[] = {
    routepath::root,           routepath::users,           routepath::addUser,
    routepath::editUser,       routepath::deleteUser,      routepath::extensions,
    routepath::addExtension,   routepath::editExtension,   routepath::deleteExtension,
    routepath::reload,         routepath::userExtensions,  routepath::addUserExtension,
    routepath::editUserExtension, routepath::deleteUserExtension, routepath::settings,
    routepath::settingsLogo,   routepath::joinRequests,    routepath::joinAction,
    routepath::joinApprove,    routepath::joinDeny,        routepath::deleteJoin,
    routepath::uploadExtensionAvatar,
};
