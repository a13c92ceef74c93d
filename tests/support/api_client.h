// Client API requests as the apps send them: the request object encrypted with the key
// material cloudsim hands out, base64 text in the envelope's "data" member, POSTed to
// "/api" of a running server.
#pragma once

#include "core/json.h"
#include "tests/support/https_client.h"

#include <string>

// {"data":"<base64 of the encrypted plaintext>"}
std::string apiEnvelope(const std::string& plaintext);

// POSTs the body as it stands.
HttpsResult postApiBody(unsigned short port, const std::string& body);
// Encrypts the plaintext and POSTs its envelope.
HttpsResult postApi(unsigned short port, const std::string& plaintext);

// Sends the request object and parses the reply body (a JSON value and a line feed);
// a reply that is not one fails the calling test and gives null.
Json apiCall(unsigned short port, const Json& request);
