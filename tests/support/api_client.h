// Client API requests as the apps send them: the request object encrypted with the key
// material cloudsim hands out, base64 text in the envelope's "data" member, POSTed to
// "/api" of a running server.
#pragma once

#include "core/json.h"
#include "tests/support/https_client.h"

#include <string>
#include <utility>
#include <vector>

// {"data":"<base64 of the encrypted plaintext>"}
std::string apiEnvelope(const std::string& plaintext);

using ApiHeaders = std::vector<std::pair<std::string, std::string>>;

// POSTs the body as it stands.
HttpsResult postApiBody(unsigned short port, const std::string& body, const ApiHeaders& headers = {});
// Encrypts the plaintext and POSTs its envelope.
HttpsResult postApi(unsigned short port, const std::string& plaintext, const ApiHeaders& headers = {});

// Sends the request object and parses the reply body (a JSON value and a line feed);
// a reply that is not one fails the calling test and gives null. A caller behind a proxy
// is given with an X-Forwarded-For header (the test client connects from 127.0.0.1,
// a trusted proxy).
Json apiCall(unsigned short port, const Json& request, const ApiHeaders& headers = {});
