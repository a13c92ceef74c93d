// The administrator's session: the gate in front of every protected console page,
// the login and logout pages, and the flash cookie.
#pragma once

#include "core/http.h"

#include <string>

// True when the request carries a valid session. When false, the request has been
// answered (login page, or the redirect after a login posted to this path).
bool requireAdminOrLogin(const HttpRequest& request, HttpResponse& response);

void loginPage(const HttpRequest& request, HttpResponse& response);
void logoutPage(const HttpRequest& request, HttpResponse& response);

// Sets the flash cookie (query-escaped message, Path "/").
void setFlash(HttpResponse& response, const std::string& message);

// Registers /login and /logout.
void registerSessionRoutes();
