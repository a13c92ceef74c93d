// The client API in the real binary: a server over its own test database, with the
// cloud and PBX stand-ins, rows seeded before it starts (so its in-memory tables load
// them), and requests encrypted as the apps encrypt them.
#pragma once

#include "core/settings.h"
#include "store/db.h"
#include "store/schema.h"
#include "tests/support/api_client.h"
#include "tests/support/cloudsim.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_database.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ApiServerOptions {
    // Statements run in the server's database after its tables exist and before it
    // starts (several statements separated by ";").
    std::string seedSql;
    // More members of config.json, each with a leading comma.
    std::string configMembers;
    std::map<std::string, std::string> env;
    bool withPbx = true;
    // PBX endpoints (number, callerid) written to pjsip.endpoint.conf: the AMI session's
    // sync turns them into the in-memory extensions, which the server has once it is
    // serving (the constructor waits for them). Extension rows seeded for the same
    // numbers keep their other columns.
    std::vector<std::pair<std::string, std::string>> endpoints;
    // More files of the Asterisk configuration directory (name, content), written before
    // the server starts; e.g. the custom PJSIP files that new extensions are written to.
    std::vector<std::pair<std::string, std::string>> asteriskFiles;
};

class ApiServer;

// A suite's server, started once in SetUpTestSuite: a server that does not start is
// reported by every test of the suite (ctest would count a failed SetUpTestSuite as
// skipped tests).
struct SuiteServer {
    std::unique_ptr<ApiServer> api;
    std::string failure;

    void start(const ApiServerOptions& options);
    void stop() { api.reset(); }
    ApiServer* operator->() const { return api.get(); }
    ApiServer& operator*() const { return *api; }
    // For the suite's SetUp: ASSERT_TRUE(server.ready()) << server.failure;
    bool ready() const { return api != nullptr; }
};

class ApiServer {
public:
    explicit ApiServer(ApiServerOptions options = {}) {
        home_.writeUsableConfig(options.configMembers);
        std::string endpointConf;
        for (const auto& [number, callerid] : options.endpoints)
            endpointConf += "[" + number + "]\ntype=endpoint\ncallerid=" + callerid + "\n\n";
        home_.writeFile(home_.asterisk() + "/pjsip.endpoint.conf", endpointConf);
        for (const auto& [name, content] : options.asteriskFiles) home_.writeFile(home_.asterisk() + "/" + name, content);
        createSchema();
        if (!options.seedSql.empty() && !sql(options.seedSql))
            throw std::runtime_error("seed statements failed: " + options.seedSql.substr(0, 300));
        TandrelOptions serverOptions;
        serverOptions.cloudUrl = cloud_.baseUrl();
        serverOptions.ipLookupUrl = cloud_.ipLookupUrl();
        serverOptions.env = options.env;
        serverOptions.withPbx = options.withPbx;
        server_ = std::make_unique<TandrelServer>(home_, serverOptions);
        if (!server_->waitUntilServing()) throw std::runtime_error("server did not start: " + server_->process().stderrText());
        for (const auto& endpoint : options.endpoints) waitForExtension(endpoint.first);
    }
    ~ApiServer() {
        if (!server_) return;
        std::string errors = server_->process().stderrText();
        server_.reset();
        EXPECT_EQ(sanitizerReport(errors), "");
    }

    unsigned short port() const { return static_cast<unsigned short>(server_->port()); }
    Json call(const Json& request, const ApiHeaders& headers = {}) { return apiCall(port(), request, headers); }

    // Statements and queries in the server's database (tab-separated rows, no header).
    bool sql(const std::string& statements) { return runTestSql("USE `" + home_.database() + "`; " + statements); }
    std::string query(const std::string& select) { return queryTestSql("USE `" + home_.database() + "`; " + select); }

    // Waits (up to 30 s) until GET_EXTENSION finds the number as the sync left it (with
    // its stamp): a seeded row is in memory as soon as the extensions are loaded, which
    // is before the sync.
    void waitForExtension(const std::string& number) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            HttpsResult result = postApi(port(), encodeJson(Json{{"type", "GET_EXTENSION"}, {"exten", number}}));
            if (result.body.starts_with("{\"data\"") && result.body.find("\"ver\":\"\"") == std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("extension " + number + " never reached the server");
    }

    const TestHome& home() const { return home_; }
    CloudSim& cloud() { return cloud_; }
    PbxSim* pbx() { return server_->pbx(); }
    TandrelServer& server() { return *server_; }

private:
    // The server would create the tables itself; creating them here first lets the seed
    // rows be in place when it loads its tables.
    void createSchema() {
        setSettings(testDatabaseSettings(home_.database()));
        Result<> ready = initDB();
        if (ready) ready = initTables();
        dbClosePool();
        if (!ready) throw std::runtime_error(ready.error().message);
    }

    CloudSim cloud_;
    TestHome home_;
    std::unique_ptr<TandrelServer> server_;
};

inline void SuiteServer::start(const ApiServerOptions& options) {
    try {
        api = std::make_unique<ApiServer>(options);
    } catch (const std::exception& e) {
        failure = e.what();
    }
}
