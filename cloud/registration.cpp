// Registration with the cloud service (API key and key material) and the address of
// the check-in host. The HTTP exchange and the name lookup run without the state lock;
// only the final stores take it.
#include "cloud/registration.h"

#include "core/config_keys.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace {
constexpr const char* registerAction = "REGISTER_TDSERVER";
// Replaces a non-empty Wi-Fi password in the debug trace; an empty one stays empty, so the trace
// still tells whether one is configured.
constexpr const char* maskedValue = "********";

// The configuration keys sent at registration, in request order after "action".
// "hostname" carries the public host name.
constexpr std::pair<const char*, const char*> registrationFields[] = {
    {"hostname", configkey::publicHostname},   {"name", configkey::name},
    {"description", configkey::description},   {"metadata", configkey::metadata},
    {"wifi_ssid", configkey::wifiSsid},        {"wifi_bssid", configkey::wifiBssid},
    {"wifi_password", configkey::wifiPassword},
};

// Reads all the fields under one shared lock, so the request is a snapshot of a single
// configuration state. The lock ends with this function, before registerTdServer starts the HTTP
// exchange.
OrderedJson buildRegistrationRequest() {
    OrderedJson request;
    request["action"] = registerAction;
    auto lock = lockStateShared();
    const auto& config = coreState().config;
    for (const auto& [key, configKey] : registrationFields) {
        auto it = config.find(configKey);
        // A key missing from the configuration is sent as an empty string. Each field is thus
        // present and a string, which the get_ref on "wifi_password" in registerTdServer relies
        // on.
        request[key] = it == config.end() ? std::string() : it->second;
    }
    return request;
}

// The buffer starts zeroed, so a failed inet_ntop yields an empty string.
std::string ipv4Text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}
}  // namespace

// Every check on the reply comes before the first store, so an early return leaves the values of
// an earlier registration in force.
void registerTdServer() {
    OrderedJson request = buildRegistrationRequest();
    Log(DEBUG, "registerTdServer request:", [&] {
        // The mask goes into a copy; the request that is posted keeps the real password.
        OrderedJson traced = request;
        if (!traced["wifi_password"].get_ref<const std::string&>().empty()) traced["wifi_password"] = maskedValue;
        return encodeJson(traced);
    });

    auto reply = httpPostJson(settings().apiTandrelUrl(), encodeJson(request));
    // Integer division groups the statuses: 204 / 100 is 2 and counts as "ok", 302 / 100 is 3 and
    // counts as "refused". This affects the metric only.
    countCloudRelay("registerTdServer", !reply ? "failed" : reply->status / 100 == 2 ? "ok" : "refused");
    if (!reply) {
        Log(ERROR, "registerTdServer: request failed:", reply.error().message);
        return;
    }
    // The status is not examined: only the body counts. The body holds secrets and is never traced.
    Log(DEBUG, "registerTdServer: reply status", reply->status, "with", reply->body.size(), "bytes");
    auto answer = parseJson(reply->body);
    if (!answer || !answer->is_object()) {
        Log(DEBUG, "registerTdServer: reply is not a JSON object");
        return;
    }
    auto apikey = answer->find("apikey");
    auto kiv = answer->find("kiv");
    if (apikey == answer->end() || kiv == answer->end() || !apikey->is_string() || !kiv->is_string()) {
        Log(DEBUG, "registerTdServer: reply lacks a string apikey or kiv");
        return;
    }
    // One text carries both values: "abc def" gives the key text "abc" and the IV text "def".
    auto pieces = splitOn(kiv->get<std::string>(), ' ');
    if (pieces.size() != 2) {
        Log(DEBUG, "registerTdServer: kiv has", pieces.size(), "pieces instead of 2");
        return;
    }
    {
        // The four stores share one exclusive lock, so a reader holding the shared lock, such as
        // decryptClientRequest, sees either the old key and IV or the new ones, never a mixture.
        auto lock = lockStateExclusive();
        auto& state = coreState();
        state.apikey = apikey->get<std::string>();
        state.kiv_key = pieces[0];
        state.kiv_iv = pieces[1];
        state.config[configkey::apikey] = state.apikey;
    }
    logGreen("registerTdServer: registered with the cloud service");
}

void setAIPServerIPv4() {
    const std::string host = settings().checkinHost;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        Log(ERROR, "Failed to resolve", host, gai_strerror(rc));
        return;
    }
    std::string lastIpv4;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            // Each later match overwrites the earlier one, so the last IPv4 or IPv4-mapped entry
            // in the resolver's order wins.
            lastIpv4 = ipv4Text(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
            Log(DEBUG, "setAIPServerIPv4:", host, "has IPv4 address", lastIpv4);
        } else if (entry->ai_family == AF_INET6) {
            const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&address)) {
                in_addr v4;
                // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, hence offset
                // 12. Both sides are in network byte order, so the bytes are copied unswapped.
                std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
                lastIpv4 = ipv4Text(v4);
                Log(DEBUG, "setAIPServerIPv4:", host, "has IPv4-mapped address", lastIpv4);
            } else {
                // A plain IPv6 address is traced but never becomes a candidate for api_server_ip.
                char text[INET6_ADDRSTRLEN] = {0};
                inet_ntop(AF_INET6, &address, text, sizeof text);
                Log(DEBUG, "setAIPServerIPv4:", host, "has IPv6 address", text);
            }
        }
    }
    freeaddrinfo(found);
    // With no IPv4 address found, the previously stored api_server_ip stays.
    if (lastIpv4.empty()) return;
    auto lock = lockStateExclusive();
    coreState().api_server_ip = lastIpv4;
}
