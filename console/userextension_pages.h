// The console's user-extension pages: list, add, edit and delete the bindings of the
// userextensions table, and the username type-ahead of their forms. A change is written
// to the database and then the in-memory view is rebuilt.
#pragma once

#include "net/http.h"

void userExtensionsPage(const HttpRequest& request, HttpResponse& response);
void addUserExtensionPage(const HttpRequest& request, HttpResponse& response);
void editUserExtensionPage(const HttpRequest& request, HttpResponse& response);
void deleteUserExtensionPage(const HttpRequest& request, HttpResponse& response);
void usernamestaAPI(const HttpRequest& request, HttpResponse& response);

// Registers /userextensions, /adduserextension, /edituserextension,
// /deleteuserextension and /usernamesta.
void registerUserExtensionPages();
