// Runs the cloudsim tool (the cloud-service stand-in) for a test: on a free port with
// the test certificate, steered and inspected through its /_control/ interface.
// Control calls throw std::runtime_error when cloudsim cannot be reached.
#pragma once

#include "core/json.h"
#include "tests/support/child_process.h"
#include "tools/cloudsim/defaults.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct CloudRequest {
    std::string path;
    std::string body;  // raw, as received
    long long connection = 0;  // the stand-in's number for the TLS connection it came on
};

struct CloudSimOptions {
    // Empty: the test certificate for localhost, signed by the test CA.
    std::string certificate;
    std::string key;
};

class CloudSim {
public:
    // The answers cloudsim gives until configured otherwise.
    static constexpr const char* defaultApiKey = cloudsim::defaultApiKey;
    static constexpr const char* defaultKey = cloudsim::defaultKey;
    static constexpr const char* defaultIv = cloudsim::defaultIv;
    static constexpr const char* defaultIpQuery = cloudsim::defaultIpQuery;

    explicit CloudSim(CloudSimOptions options = {});
    ~CloudSim();
    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const;      // https://localhost:<port>, for TANDREL_CLOUD_URL
    std::string ipLookupUrl() const;  // baseUrl() + "/ip", for TANDREL_IPLOOKUP_URL

    // Members: register_mode ("ok", "no_kiv", "three_pieces", "double_space", "non_string",
    // "non_string_kiv", "http500", "http500_json", "no_answer", "not_json"), apikey, kiv,
    // ip_query, ip_mode ("ok", "empty", "not_json"), username_reply (object),
    // joinrequest_status (number), joinrequest_body (text), stalled (true: every request
    // but the control ones is accepted and never answered).
    void configure(const Json& config);
    // Every request received (control requests excepted), in arrival order.
    std::vector<CloudRequest> requests();
    // Waits until at least `count` requests have arrived; returns them all.
    std::vector<CloudRequest> waitForRequests(size_t count,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Forgets the requests and restores the default answers.
    void reset();

    ChildProcess& process() { return *process_; }

private:
    std::string control(const std::string& method, const std::string& target, const std::string& body);

    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// Where the cloudsim executable is built.
std::string cloudsimBinary();
