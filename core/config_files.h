// config.json, roles.json and extension_range.json: reading and completing the live
// configuration at start-up, the typed view the settings page loads and saves, the
// credential generators and the administrator password hash.
#pragma once

#include "core/error.h"

#include <functional>
#include <span>
#include <string>
#include <utility>

// The typed view of config.json, used only by loadConfig and saveConfig. Field order is
// the order of the keys in a saved file.
struct Config {
    std::string AdminUsername;             // admin_username
    std::string AdminPassword;             // admin_password (a crypt hash once saved)
    std::string AmiPassword;               // ami_password
    std::string AmiUsername;               // ami_username
    std::string APIKey;                    // apikey
    std::string AsteriskConfPath;          // asterisk_conf_path
    std::string AutoJoin;                  // auto_join
    std::string CertDir;                   // cert_dir
    std::string HomepageURL;               // homepageurl
    std::string LogoFilename;              // logo_filename
    std::string MaxExtensionCountPerUser;  // max_extension_count_per_user
    std::string Name;                      // name
    std::string OkBSSID;                   // ok_bssid
    std::string OkLogoFilename;            // ok_logo_filename
    std::string OkSSID;                    // ok_ssid
    std::string PublicHostname;            // public_hostname
    std::string PublicIP;                  // public_ip
    std::string WifiBSSID;                 // wifi_bssid
    std::string WifiSSID;                  // wifi_ssid
    std::string SMTPHost;                  // smtp_host
    std::string SMTPPort;                  // smtp_port
    std::string SMTPUsername;              // smtp_username
    std::string SMTPPassword;              // smtp_password
    std::string AdminEmail;                // admin_email
};

// One Config field: its JSON key, its name (the name page templates use) and the member.
struct ConfigField {
    const char* key;
    const char* name;
    std::string Config::*member;
};
// The 24 fields in field order.
std::span<const ConfigField> configFields();

// Where start-up finds what config.json lacks and only the PBX's files tell: the public
// address and host name, and the AMI login (user name, secret). They live above core/
// (pbxconf/discovery.h), so main.cpp hands them in.
struct ConfigDiscovery {
    std::function<Result<std::pair<std::string, std::string>>()> publicAddress;
    std::function<Result<std::pair<std::string, std::string>>()> amiLogin;
};

// Reads config.json into config and completes it (defaults, generated credentials, AMI
// login, public address). A fatal case is an error carrying its exit status (1, or 2 when
// the random source fails); at start-up the caller ends the process with it.
Result<> readFileConfig(const ConfigDiscovery& discovery);
// Writes config to config.json: compact, keys ascending, mode 0600. Failures are traced.
void writeFileConfig();
// Reads settings().configPath() into a new Config; unknown keys ignored, missing ones empty.
Result<Config> loadConfig();
// Writes cfg to settings().configPath() (two-space indent, field order, mode 0600) after
// keeping the previous file as ".bak". A clear-text AdminPassword is stored hashed.
Result<> saveConfig(const Config& cfg);

// Traces the whole configuration table with the secret keys masked.
void traceConfig();
// True for the keys whose values never appear in traces.
bool isSecretConfigKey(const std::string& key);

void readFileRoles();
void writeFileRoles();
void readFileExtensionRange();
void writeFileExtenionRange();

// Random credentials drawn uniformly from a cryptographically secure source; a failure of
// the source is an error with exit status 2.
Result<std::string> GenerateRandomUsername(const std::string& prefix, int n);
Result<std::string> GenerateRandomPassword(int n);


// The administrator password is stored as a salted yescrypt hash.
// True when the text is already a crypt hash rather than a clear-text password.
bool isPasswordHash(const std::string& value);
// A fresh yescrypt hash of the password; empty when hashing failed (never the clear text).
std::string hashPassword(const std::string& password);
// Hashes the candidate with the hash's own method, cost and salt and compares the
// results in constant time.
bool verifyPasswordHash(const std::string& candidate, const std::string& hash);
// Checks a candidate against config["admin_password"]; false when no hash is stored.
bool verifyAdminPassword(const std::string& candidate);
