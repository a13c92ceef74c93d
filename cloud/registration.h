// Registration of this server with the cloud service, and the check-in host address.
#pragma once

// One registration exchange; on a usable reply sets apikey, kiv_key, kiv_iv and
// config["apikey"]. Anything else changes nothing.
void registerTdServer();

// Resolves the check-in host and stores its (last) IPv4 address in api_server_ip.
void setAIPServerIPv4();
