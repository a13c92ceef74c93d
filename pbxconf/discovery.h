// What start-up learns from the PBX's own files to complete config.json: the AMI login
// from manager.conf and the public address and host name from pjsip.transports.conf.
// Both read <asterisk_conf_path>/<file>; blocking, for start-up.
#pragma once

#include "core/error.h"

#include <string>
#include <utility>

// ("admin", secret of the [admin] account in <asterisk_conf_path>/manager.conf); the secret
// is empty when none was found. An unopenable or unreadable file is an error (status 1).
Result<std::pair<std::string, std::string>> get_admin_pass_manager_conf();
// (address, host name) from <asterisk_conf_path>/pjsip.transports.conf, falling back to the
// IP-lookup service (getip2) for both. An unopenable or unreadable file is an error (status 1).
Result<std::pair<std::string, std::string>> get_public_ip_hostname();
