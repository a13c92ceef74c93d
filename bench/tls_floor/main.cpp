// tls_floor: the server's own listener stack (TLS, HTTP parsing, the route table, the
// hand-off to the workers and back) answering every "/api" request with a fixed reply
// and no other work. api_load measured against it shows what the requests themselves
// cost beyond the floor every request pays.
//
//   tls_floor --port P --cert-dir DIR [--workers N]
// Serves until killed; DIR holds certificate.pem and webserver.key.
#include "core/config_keys.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/workers.h"
#include "net/route_paths.h"
#include "net/routes.h"
#include "net/server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    int port = 18191, workers = 64;
    std::string certDir;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--port") port = std::atoi(value.c_str());
        else if (flag == "--cert-dir") certDir = value;
        else if (flag == "--workers") workers = std::atoi(value.c_str());
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    Settings s = settings();
    s.httpsPort = port;
    setSettings(s);
    {
        auto lock = lockStateExclusive();
        coreState().config[configkey::certDir] = certDir;
    }
    startWorkers(workers);
    // The reply PING gets, answered as the API page answers.
    registerRoute(routepath::api, [](const HttpRequest&, HttpResponse& response) {
        enableCors(response);
        response.body = "{\"statusCode\":200}\n";
    });
    if (auto started = startWSServerTLS(); !started) {
        std::cerr << started.error().message << "\n";
        return 1;
    }
    std::printf("tls_floor: serving on port %d\n", port);
    std::fflush(stdout);
    for (;;) ::pause();
}
