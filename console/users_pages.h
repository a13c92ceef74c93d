// The console's users pages: list and search, add, edit and delete rows of the users
// table. They work on the database only; the in-memory users pick the changes up at
// the next reload.
#pragma once

#include "net/http.h"

void usersPage(const HttpRequest& request, HttpResponse& response);
void addUserPage(const HttpRequest& request, HttpResponse& response);
void editUserPage(const HttpRequest& request, HttpResponse& response);
void deleteUserPage(const HttpRequest& request, HttpResponse& response);

// Registers /users, /adduser, /edituser and /deleteuser.
void registerUsersPages();
