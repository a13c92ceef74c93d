// Process-wide state: the tables of the core and the one state lock that guards
// every in-memory table of the system. Other subsystems keep their own tables in
// their own modules, guarded by this same lock.
//
// Rules: take the lock shared to read and exclusive to change, copy what you need,
// and never hold it across database, AMI, HTTP, SMTP, file or WebSocket I/O.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

using StringTable = std::map<std::string, std::string>;

struct CoreState {
    StringTable config;           // live configuration
    StringTable roles;            // role identifier -> label
    StringTable extension_range;  // role identifier -> "first,last"
    std::string hostname;         // copy of config["public_hostname"] taken at start-up
    std::string apikey;           // issued by the cloud service at registration
    std::string kiv_key;          // AES key material for client requests
    std::string kiv_iv;
    std::string api_server_ip;    // IPv4 address of the cloud check-in host
};

std::shared_mutex& stateMutex();
CoreState& coreState();

using SharedStateLock = std::shared_lock<std::shared_mutex>;
using ExclusiveStateLock = std::unique_lock<std::shared_mutex>;

inline SharedStateLock lockStateShared() { return SharedStateLock(stateMutex()); }
inline ExclusiveStateLock lockStateExclusive() { return ExclusiveStateLock(stateMutex()); }

// A single configuration value (empty when absent), read under the shared lock.
std::string configValue(const std::string& key);
