// The PBX files start-up completes config.json from: the AMI login of manager.conf and
// the public address and host name of pjsip.transports.conf.
#include "pbxconf/discovery.h"

#include "core/config_keys.h"
#include "core/log.h"
#include "core/state.h"
#include "net/http_client.h"
#include "pbxconf/conf_lines.h"

#include <string_view>

namespace {

// Changes the first occurrence only, so "secret = a = b" becomes "secret=a = b" and the value
// keeps its own equals sign. A line without the text is left alone.
void replaceFirst(std::string& line, std::string_view from, std::string_view to) {
    if (auto pos = line.find(from); pos != std::string::npos) line.replace(pos, from.size(), to);
}

std::string asteriskFile(const char* name) { return configValue(configkey::asteriskConfPath) + "/" + name; }

}  // namespace

Result<std::pair<std::string, std::string>> get_admin_pass_manager_conf() {
    const std::string path = asteriskFile("manager.conf");
    bool sectionFound = false;
    std::string secret;
    auto read = forEachConfLine(path, [&](std::string& line) {
        replaceFirst(line, " = ", "=");
        // Lines up to and including the [admin] header are skipped. The flag then stays set, and
        // the first later line holding "secret=" ends the read.
        if (!sectionFound) {
            sectionFound = line.find("[admin]") != std::string::npos;
            return true;
        }
        auto pos = line.find("secret=");
        if (pos == std::string::npos) return true;
        secret = line;
        secret.erase(pos, std::string_view("secret=").size());
        return false;
    });
    if (!read) return fail(read.error().message, 1);
    Log(DEBUG, "manager.conf: [admin] section", sectionFound ? "found" : "not found",
        secret.empty() ? "without a secret" : "with a secret");
    // The name is the fixed "admin", not read from the file. A missing section or secret still
    // counts as success, so callers must test for an empty secret.
    return std::pair<std::string, std::string>("admin", secret);
}

Result<std::pair<std::string, std::string>> get_public_ip_hostname() {
    // Both keys are spelled without blanks because they are searched for after " = " has been
    // closed up.
    constexpr std::string_view addressKey = "external_signaling_address=";
    constexpr std::string_view keyFileKey = "priv_key_file=/etc/asterisk/keys/";
    const std::string path = asteriskFile("pjsip.transports.conf");
    bool inTls = false;
    std::string address;
    std::string host;
    auto read = forEachConfLine(path, [&](std::string& line) {
        replaceFirst(line, " = ", "=");
        if (!inTls) {
            inTls = line.find("[0.0.0.0-tls]") != std::string::npos;
            return true;
        }
        // Reading goes on to the end of the file, so a later match replaces an earlier one. The
        // host name comes from the key file's name: a path ending in "keys/pbx1.key" gives "pbx1".
        if (auto pos = line.find(addressKey); pos != std::string::npos) {
            address = line;
            address.erase(pos, addressKey.size());
        } else if (auto keyPos = line.find(keyFileKey); keyPos != std::string::npos) {
            host = line;
            host.erase(keyPos, keyFileKey.size());
            replaceFirst(host, ".key", "");
        }
        return true;
    });
    if (!read) return fail(read.error().message, 1);
    Log(DEBUG, "pjsip.transports.conf: address", address, "host", host);
    // The lookup runs only when the file gave no address. Its result then replaces the host as
    // well, even one taken from a key file; if the lookup returns nothing, that host is kept and
    // the address stays empty.
    if (address.empty()) {
        std::string looked = getip2();
        if (!looked.empty()) {
            address = looked;
            host = looked;
        }
    }
    return std::pair<std::string, std::string>(address, host);
}
