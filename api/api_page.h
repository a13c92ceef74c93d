// The client API endpoint "/api": opens the envelope, decrypts the request with the
// key material of the cloud registration, and hands it to the operation of its type.
#pragma once

#include "net/http.h"

#include <cstddef>

// The route handler of "/api". Every reply goes out with HTTP status 200 (the outcome
// is in the body's statusCode) and the cross-origin header; a request that does not
// decrypt gets an empty body.
void apiPage(const HttpRequest& request, HttpResponse& response);

// The first stage of apiPage, cheap enough for the I/O thread: opens the envelope and
// answers the types that memory answers (PING, GET_EXTENSION, directory pages from the
// snapshot); any other request comes back as the rest of the work, for the API workers.
HttpRest apiFirstStage(const HttpRequest& request, HttpResponse& response);

// Largest "/api" request body: the largest request (an administrator's e-mail body)
// is a few KB, so 1 MiB leaves ample room and keeps a flood of large bodies cheap.
inline constexpr std::size_t apiBodyLimit = 1024 * 1024;
