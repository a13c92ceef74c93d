// Certificate checks shared by every libcurl transfer (HTTPS, SMTP): peer and host name
// are always verified, against the system roots plus the CA file TANDREL_CA_FILE names.
#pragma once

#include "core/error.h"

#include <curl/curl.h>

#include <string>

void initCurlOnce();

// Lives as long as the transfer; error says why the trust store could not be built.
struct CurlTrust {
    std::string caFile;
    std::string error;
};

// Turns verification on and hands the shared trust store to every TLS connection of the
// handle. An error when the library is not built on OpenSSL.
Result<> applyCurlTrust(CURL* handle, CurlTrust& trust);
