/*
 * Builds a throw-away installation on disk and reaches the test database server through the
 * mariadb command-line client. The constructor makes a random root with a home and an Asterisk
 * directory, fills both with starting files and picks a database name; the destructor removes the
 * tree and drops that database. The SQL helpers share one client command built from the
 * environment, and a failing client shows up as false or as empty output.
 */
#include "tests/support/test_home.h"
#include "tests/support/certs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so a blank TANDREL_DB_PORT still gives the fallback
    // instead of reaching std::stoi.
    return value && *value ? value : fallback;
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 engine(std::random_device{}());
    const char* letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 10; ++i) out.push_back(letters[engine() % 36]);
    return out;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
        // added, and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

std::string clientCommand() {
    TestDatabaseServer server = testDatabaseServer();
    std::string command = "mariadb --no-defaults -N -B -h " + shellQuote(server.host) + " -P " +
                          std::to_string(server.port) + " -u " + shellQuote(server.user);
    // A bare -p would make the client prompt for a password, so the option is left out when there
    // is none.
    if (!server.password.empty()) command += " -p" + shellQuote(server.password);
    return command;
}
}  // namespace

TestDatabaseServer testDatabaseServer() {
    return {envOr("TANDREL_DB_HOST", "127.0.0.1"), std::stoi(envOr("TANDREL_DB_PORT", "33061")),
            envOr("TANDREL_DB_USER", "root"), envOr("TANDREL_DB_PASSWORD", "")};
}

bool runTestSql(const std::string& sql) {
    // The quoting also keeps the shell from running the backticks around a database name as a
    // command.
    return std::system((clientCommand() + " -e " + shellQuote(sql) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string queryTestSql(const std::string& sql) {
    std::string out;
    FILE* pipe = ::popen((clientCommand() + " -e " + shellQuote(sql) + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TestHome::TestHome() {
    root_ = (fs::temp_directory_path() / ("tandrel-test-" + randomSuffix())).string();
    home_ = root_ + "/home";
    asterisk_ = root_ + "/asterisk";
    database_ = "t_" + randomSuffix();
    fs::create_directories(home_);
    fs::create_directories(asterisk_);
    fs::path shipped = fs::path(TANDREL_SOURCE_DIR) / "install" / "templates";
    if (fs::exists(shipped)) fs::copy(shipped, home_ + "/templates", fs::copy_options::recursive);
    writeFile(asterisk_ + "/manager.conf",
              "[general]\nenabled = yes\nport = 5038\n\n[admin]\nsecret = amp111\nread = all\nwrite = all\n");
    writeFile(asterisk_ + "/pjsip.transports.conf",
              "[0.0.0.0-tls]\ntype=transport\nprotocol=tls\n"
              "priv_key_file=/etc/asterisk/keys/pbx.example.test.key\n"
              "external_signaling_address=198.51.100.20\n");
    for (const char* name : {"pjsip.auth.conf", "pjsip.auth_custom.conf", "pjsip.endpoint.conf",
                             "pjsip.endpoint_custom.conf"})
        writeFile(asterisk_ + "/" + name, "");
    writeConfig("{}");
}

TestHome::~TestHome() {
    std::error_code ignored;
    // The error_code overload reports a failure without throwing, which matters inside a
    // destructor.
    fs::remove_all(root_, ignored);
    runTestSql("DROP DATABASE IF EXISTS `" + database_ + "`");
}

void TestHome::writeFile(const std::string& path, const std::string& text) const {
    fs::path target = path.starts_with("/") ? fs::path(path) : fs::path(root_) / path;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + target.string());
    out << text;
}

std::string TestHome::readFile(const std::string& path) const {
    fs::path target = path.starts_with("/") ? fs::path(path) : fs::path(root_) / path;
    std::ifstream in(target, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened reads as an empty string, whereas writeFile throws.
    text << in.rdbuf();
    return text.str();
}

void TestHome::writeUsableConfig(const std::string& moreMembers) const {
    // moreMembers lands just before the closing brace, which is why it must bring its own leading
    // comma.
    writeConfig("{\"asterisk_conf_path\":\"" + asterisk_ + "\",\"cert_dir\":\"" + testCertificates().dir +
                "\",\"public_hostname\":\"pbx.example.test\",\"public_ip\":\"198.51.100.20\"" + moreMembers + "}");
}
