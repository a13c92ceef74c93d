// What cloudsim answers: the cloud endpoints, the IP lookup and the control interface,
// independent of the network code so every answer is decided in one place.
#pragma once

#include "core/json.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace cloudsim {

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool hang = false;  // accept the request and never answer it
};

struct RecordedRequest {
    std::string path;
    std::string body;
    long long atUs = 0;  // arrival, steady clock (CLOCK_MONOTONIC) in microseconds
    long long connection = 0;  // which TLS connection carried it, counted from 1
};

// Registration answers selectable at run time.
inline constexpr const char* registerModes[] = {
    "ok",           // {"apikey":..., "kiv":"<key> <iv>"}
    "no_kiv",       // apikey only
    "three_pieces", // kiv of three space-separated pieces
    "double_space", // key and IV separated by two spaces
    "non_string",   // apikey is a number
    "non_string_kiv",  // kiv is an array
    "http500",      // status 500 with a plain-text body
    "http500_json", // status 500 with a usable JSON body (the status is not examined)
    "no_answer",    // accept and never reply
    "not_json",     // status 200 with a body that is not JSON
};

inline constexpr const char* ipModes[] = {"ok", "empty", "not_json"};

struct Config {
    std::string registerMode = "ok";
    std::string apikey;
    std::string kiv;
    std::string ipQuery;
    std::string ipMode = "ok";
    Json usernameReply = Json::object();
    int joinrequestStatus = 200;
    std::string joinrequestBody = R"({"status":"ok"})";
    // A cloud that stopped answering: every request but the control ones is accepted
    // and never answered.
    bool stalled = false;
};

class CloudService {
public:
    CloudService();

    // Answers one request; `target` may carry a query string, `connection` names the
    // TLS connection it came on (see newConnection).
    Reply handle(const std::string& method, const std::string& target, const std::string& body,
                 long long connection = 0);

    // A number for a newly accepted connection, so that a client's connection reuse shows.
    long long newConnection();

private:
    Reply handleControl(const std::string& method, const std::string& path, const std::string& body);
    Reply handleCloud(const std::string& path, const std::string& body);
    Reply handleIpLookup();
    Reply registration();

    std::mutex mutex_;
    Config config_;
    std::vector<RecordedRequest> requests_;
    long long connections_ = 0;
};

}  // namespace cloudsim
