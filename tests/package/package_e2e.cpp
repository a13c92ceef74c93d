// The Debian package end to end: the older package is unpacked into a scratch root and
// configured by its own postinst, its installed binary runs as the `tandrel` user with
// the packaged layout against the test database and the stand-ins, answers /readyz and
// /metrics and keeps a registration through SIGTERM; the newer package (one schema
// change more) is then unpacked over it, applies that change once and keeps the data
// and the operator's edited template.
//
// scripts/test builds both packages and names them in TANDREL_TEST_PACKAGES ("OLD NEW");
// without it, or without root, the test is skipped.
#include "tests/support/certs.h"
#include "tests/support/cloudsim.h"
#include "tests/support/https_client.h"
#include "tests/support/pbxsim.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

// Unpacks the package into the root and runs its postinst there, as dpkg does for
// another root (DPKG_ROOT); `previous` is the version an upgrade comes from.
// Waits until the server's end of the connection from `client` ("127.0.0.1:50412") to
// `serverPort` has nothing left unread in the kernel: what the client sent has reached
// the server's reader. False when that did not happen in time or the socket is not found.
bool serverHasRead(int serverPort, const std::string& client, std::chrono::milliseconds wait) {
    const int clientPort = std::stoi(client.substr(client.rfind(':') + 1));
    auto hexPort = [](int value) {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", value);
        return std::string(text);
    };
    const std::string local = ":" + hexPort(serverPort), remote = ":" + hexPort(clientPort);
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream lines(table);
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string slot, localAddress, remoteAddress, state, queues;
                if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues)) continue;
                if (!localAddress.ends_with(local) || !remoteAddress.ends_with(remote)) continue;
                if (queues.substr(queues.find(':') + 1) == "00000000") return true;
            }
        }
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

bool install(const std::string& deb, const std::string& root, const std::string& previous) {
    const std::string control = root + "/.control";
    fs::remove_all(control);
    return run("dpkg-deb -x " + shellQuoted(deb) + " " + shellQuoted(root)) &&
           run("dpkg-deb -e " + shellQuoted(deb) + " " + shellQuoted(control)) &&
           run("DPKG_ROOT=" + shellQuoted(root) + " sh " + shellQuoted(control + "/postinst") + " configure " + previous);
}

std::string packageVersion(const std::string& deb) {
    std::string out;
    FILE* pipe = ::popen(("dpkg-deb -f " + shellQuoted(deb) + " Version").c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct FileInfo {
    std::string owner;
    unsigned mode = 0;
};
FileInfo fileInfo(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const passwd* pw = ::getpwuid(st.st_uid);
    return {pw ? pw->pw_name : "?", static_cast<unsigned>(st.st_mode & 07777)};
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* packages = std::getenv("TANDREL_TEST_PACKAGES");
        if (!packages || !*packages) GTEST_SKIP() << "TANDREL_TEST_PACKAGES names no packages (scripts/test builds them)";
        if (::geteuid() != 0) GTEST_SKIP() << "installing a package's user needs root";
        std::istringstream names(packages);
        names >> oldDeb >> newDeb;
        ASSERT_FALSE(newDeb.empty()) << packages;
        // The user the postinst would create; dpkg leaves it to the caller for another root.
        ASSERT_TRUE(run("getent passwd tandrel >/dev/null || useradd --system --user-group --no-create-home "
                        "--home-dir /etc/tandrel --shell /usr/sbin/nologin tandrel"));
        root = home.root() + "/root";
        fs::create_directories(root);
        etc = root + "/etc/tandrel";
    }

    // config.json for the stand-ins; the TLS files where the tandrel user can read them.
    void configure() {
        const std::string certs = etc + "/certs";
        fs::create_directories(certs);
        fs::copy_file(testCertificates().certificate, certs + "/certificate.pem", fs::copy_options::overwrite_existing);
        fs::copy_file(testCertificates().key, certs + "/webserver.key", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(run("chown -R tandrel:tandrel " + shellQuoted(certs)));
        nlohmann::json config = {{"asterisk_conf_path", home.asterisk()},
                                 {"cert_dir", certs},
                                 {"public_hostname", "pbx.example.test"},
                                 {"public_ip", "198.51.100.20"}};
        home.writeFile(etc + "/config.json", config.dump());
    }

    // The installed binary as the tandrel user, with the settings of the stand-ins.
    ChildOptions installed(std::vector<std::string> args = {}) {
        TestDatabaseServer db = testDatabaseServer();
        ChildOptions child;
        child.program = "/usr/bin/setpriv";
        child.args = {"--reuid=tandrel", "--regid=tandrel", "--init-groups", "--", root + "/usr/sbin/tandrel"};
        child.args.insert(child.args.end(), args.begin(), args.end());
        child.env = {{"TANDREL_HOME", etc},
                     {"TANDREL_HTTPS_PORT", std::to_string(port)},
                     {"TANDREL_DB_HOST", db.host},
                     {"TANDREL_DB_PORT", std::to_string(db.port)},
                     {"TANDREL_DB_USER", db.user},
                     {"TANDREL_DB_PASSWORD", db.password},
                     {"TANDREL_DB_NAME", home.database()},
                     {"TANDREL_CLOUD_URL", cloud.baseUrl()},
                     {"TANDREL_IPLOOKUP_URL", cloud.ipLookupUrl()},
                     {"TANDREL_CHECKIN_HOST", "localhost"},
                     {"TANDREL_CA_FILE", caCopy()},
                     {"TANDREL_AMI_ADDR", pbx.address()},
                     {"TANDREL_WORKERS", "8"}};
        return child;
    }

    std::unique_ptr<ChildProcess> startInstalled() {
        auto process = std::make_unique<ChildProcess>(installed());
        bool ready = false;
        for (int i = 0; i < 600 && !ready && process->running(); ++i) {
            ready = portOpen(port) &&
                    httpsRequest("localhost", static_cast<unsigned short>(port), "GET", "/readyz").status == 200;
            if (!ready) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(ready) << process->stdoutText() << process->stderrText();
        return process;
    }

    std::string caCopy() {
        const std::string copy = root + "/ca.pem";
        if (!fs::exists(copy)) fs::copy_file(testCertificates().caFile, copy);
        return copy;
    }

    // SIGTERM and the clean exit.
    static void stop(ChildProcess& process) {
        ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
        auto status = process.waitForExit(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << process.stderrText();
    }

    std::string sql(const std::string& query) { return queryTestSql(query); }
    std::string inDb(const std::string& table) { return "`" + home.database() + "`." + table; }

    std::string oldDeb, newDeb, root, etc;
    TestHome home;  // the PBX's configuration folder and the database name
    CloudSim cloud;
    PbxSim pbx{home.asterisk()};
    int port = freePort();
};

TEST_F(PackageTest, InstallServeStopUpgradeKeepsDataAndAppliesTheSchemaChangeOnce) {
    ASSERT_TRUE(install(oldDeb, root, "")) << oldDeb;
    EXPECT_EQ(fileInfo(etc).owner, "tandrel");
    EXPECT_EQ(fileInfo(etc + "/config.json").mode, 0600u);
    EXPECT_EQ(fileInfo(etc + "/config.json").owner, "tandrel");
    ASSERT_TRUE(fs::exists(etc + "/templates/layout.html"));
    ASSERT_TRUE(fs::exists(etc + "/static/console.css"));
    configure();
    const std::string edited = home.readFile(etc + "/templates/login.html") + "<!-- ours -->\n";
    home.writeFile(etc + "/templates/login.html", edited);

    {
        // The packaged layout passes its own check as the service's user.
        ChildProcess check(installed({"-check-config"}));
        EXPECT_EQ(check.waitForExit(60s), 0) << check.stdoutText();
    }
    auto first = startInstalled();
    ASSERT_TRUE(first->running());
    HttpsResult metrics = httpsRequest("localhost", static_cast<unsigned short>(port), "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("tandrel_pbx_link_up 1"), std::string::npos) << metrics.body;
    EXPECT_EQ(sql("SELECT version FROM " + inDb("schema_version")), "3\n");

    WsTestClient app;
    ASSERT_TRUE(app.connect(static_cast<unsigned short>(port))) << app.error();
    EXPECT_EQ(app.nextText(), R"({"type":"PING"})");
    const std::string token = "package-token-000000000000000000000000";
    ASSERT_TRUE(app.send(R"({"type":"REGISTER","exten":"3001","device_token":")" + token +
                         R"(","device_type":"ios","username":"jo"})"));
    // Once the server has read the REGISTER, stopped at once: its save may still be under
    // way. (A REGISTER still unread when the stop begins is never answered, and the app
    // sends it again when it reconnects.)
    EXPECT_TRUE(serverHasRead(port, app.localAddress(), 10s));
    stop(*first);
    EXPECT_EQ(app.waitForClose(10s), 1001);
    EXPECT_EQ(sql("SELECT username FROM " + inDb("registered") + " WHERE device_token='" + token + "'"), "jo\n");
    // The older release's table, before the change the newer package brings.
    ASSERT_TRUE(runTestSql("ALTER TABLE " + inDb("extensions") + " MODIFY contacts varchar(100) DEFAULT ''"));
    ASSERT_TRUE(runTestSql("INSERT INTO " + inDb("users") + " (username, email) VALUES ('ann', 'ann@example.com')"));
    const std::string config = home.readFile(etc + "/config.json");

    // A release's templates folder without a template the newer one brings.
    fs::remove(etc + "/templates/deleteextension.html");

    ASSERT_TRUE(install(newDeb, root, packageVersion(oldDeb))) << newDeb;
    EXPECT_EQ(home.readFile(etc + "/templates/login.html"), edited);
    EXPECT_TRUE(fs::exists(etc + "/templates/deleteextension.html"));
    EXPECT_EQ(home.readFile(etc + "/config.json"), config);
    EXPECT_EQ(fileInfo(etc + "/config.json").mode, 0600u);

    auto second = startInstalled();
    const std::string out = second->stdoutText();
    const std::string applied = "Schema change 4 applied: extensions.contacts widened to 1024 characters";
    EXPECT_NE(out.find(applied), std::string::npos) << out;
    stop(*second);
    auto third = startInstalled();
    stop(*third);
    EXPECT_EQ(third->stdoutText().find("Schema change"), std::string::npos) << third->stdoutText();

    EXPECT_EQ(sql("SELECT version FROM " + inDb("schema_version")), "4\n");
    EXPECT_EQ(sql("SELECT COLUMN_TYPE FROM information_schema.columns WHERE TABLE_SCHEMA='" + home.database() +
                  "' AND TABLE_NAME='extensions' AND COLUMN_NAME='contacts'"),
              "varchar(1024)\n");
    EXPECT_EQ(sql("SELECT email FROM " + inDb("users") + " WHERE username='ann'"), "ann@example.com\n");
    EXPECT_EQ(sql("SELECT username FROM " + inDb("registered") + " WHERE device_token='" + token + "'"), "jo\n");

    // Purge takes the working directory and leaves the database.
    ASSERT_TRUE(run("DPKG_ROOT=" + shellQuoted(root) + " sh " + shellQuoted(root + "/.control/postrm") + " purge"));
    EXPECT_FALSE(fs::exists(etc));
    EXPECT_EQ(sql("SELECT version FROM " + inDb("schema_version")), "4\n");
}

}  // namespace
