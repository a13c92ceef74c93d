// The HTTPS listener with the route table.
#pragma once

#include "core/error.h"

// Loads the certificate and key from config["cert_dir"], binds the port and serves
// the routes on background threads. An error means the listener could not start.
Result<> startWSServerTLS();
