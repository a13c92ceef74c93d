// A throw-away installation for end-to-end tests: a working directory with its
// config.json and templates, an Asterisk configuration directory, and a database name.
#pragma once

#include <map>
#include <string>

struct TestDatabaseServer {
    std::string host;
    int port;
    std::string user;
    std::string password;
};

// The test MariaDB server named by TANDREL_DB_* (default 127.0.0.1:33061 root).
TestDatabaseServer testDatabaseServer();
// Runs SQL through the mariadb client against the test server; true on success.
bool runTestSql(const std::string& sql);
// Runs a query through the mariadb client and returns its tab-separated output (no headers).
std::string queryTestSql(const std::string& sql);

class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::string& root() const { return root_; }     // holds everything below
    const std::string& home() const { return home_; }     // TANDREL_HOME
    const std::string& asterisk() const { return asterisk_; }  // asterisk_conf_path
    const std::string& database() const { return database_; }  // TANDREL_DB_NAME

    void writeFile(const std::string& path, const std::string& text) const;  // absolute or below root
    std::string readFile(const std::string& path) const;
    // config.json as a JSON object text.
    void writeConfig(const std::string& json) const { writeFile(home_ + "/config.json", json); }
    std::string readConfig() const { return readFile(home_ + "/config.json"); }
    // config.json holding asterisk_conf_path, cert_dir and the public host name and address,
    // followed by `moreMembers` (JSON members with a leading comma, e.g. ",\"a\":1").
    void writeUsableConfig(const std::string& moreMembers = {}) const;

private:
    std::string root_, home_, asterisk_, database_;
};
