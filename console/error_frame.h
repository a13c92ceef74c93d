// Console failures stay plain text for programs (the tests, scripts), but a browser
// that asks for HTML gets the same status and text inside the console's frame, with a
// link back to the list the page belongs to, instead of a dead end.
#pragma once

#include "net/http.h"

#include <string>
#include <string_view>

// Wraps a console page: a plain-text answer of status 400 or above to a request whose
// Accept names text/html becomes the framed page.
HttpHandler withFramedErrors(HttpHandler handler);

// The framed page for a failure text on a console path (for the tests and the wrapper).
std::string framedErrorPage(std::string_view path, int status, std::string_view text);

// The console paths whose failures are framed.
inline constexpr std::string_view framedConsolePaths[] = {
    "/",           "/users",          "/adduser",           "/edituser",           "/deleteuser",
    "/extensions", "/addextension",   "/editextension",     "/deleteextension",    "/reload",
    "/userextensions", "/adduserextension", "/edituserextension", "/deleteuserextension",
    "/settings",   "/settings/logo",  "/joinrequests",      "/join/action",        "/join-approve",
    "/join-deny",  "/deletejoin",     "/uploadextensionavatar",
};
