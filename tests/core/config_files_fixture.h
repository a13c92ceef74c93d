// The fixture the configuration tests share with the PBX discovery and IP lookup tests
// that read the same files: a working directory and an Asterisk directory of the
// test's own, the IP lookup pointed where nothing listens, and a one-shot lookup
// server. Outside an anonymous namespace, so every file names one fixture.
#pragma once

#include "core/config_files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "pbxconf/discovery.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// The secret sits under [admin] with blanks around the equals sign, and [general] comes first
// without one, so a reader has to find the right section and trim the value.
const char* const managerWithSecret = "[general]\nenabled = yes\n\n[admin]\nsecret = amisecret1\ndeny=0.0.0.0/0.0.0.0\n";
const char* const transportsWithAddress =
    "[0.0.0.0-udp]\nexternal_signaling_address=192.0.2.1\n"
    "[0.0.0.0-tls]\ntype=transport\nexternal_signaling_address = 198.51.100.4\n"
    "priv_key_file = /etc/asterisk/keys/pbx.example.com.key\n";

// Answers one HTTP request with a fixed JSON body, on a port of its own.
class OneShotHttpServer {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back. The socket is listening before the thread starts, so url() can be used as soon as the
    // constructor returns.
    explicit OneShotHttpServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still waiting in accept when no request ever came; without it
    // the join would hang. The socket is closed after the join, so its number cannot be reused
    // while the thread still works with it.
    ~OneShotHttpServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/json/"; }

private:
    void serve() {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[1024];
        // A blank line ends the request's headers, and they may arrive in several reads, so the
        // search covers all the text collected so far.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        (void)::write(client, reply.data(), reply.size());
        ::close(client);
    }

    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    // Has to be joined before it is destroyed, since a std::thread that is still joinable then
    // ends the program.
    std::thread thread_;
};

// The tables are global to the process, so leftovers of one test would otherwise look like values
// read by the next.
inline void resetTables() {
    auto lock = lockStateExclusive();
    coreState().config.clear();
    coreState().roles.clear();
    coreState().extension_range.clear();
}

// The discovery main.cpp hands to readFileConfig.
inline ConfigDiscovery pbxDiscovery() {
    return {.publicAddress = get_public_ip_hostname, .amiLogin = get_admin_pass_manager_conf};
}

// Working directory, settings, log level and tables all belong to the whole process. SetUp saves
// or clears them and TearDown puts them back, so these tests cannot run side by side in threads of
// one process. Plain names such as "config.json" resolve inside the test's directory.
class ConfigFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char pattern[] = "/tmp/tandrel-config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        asterisk_ = dir_ + "/asterisk";
        std::filesystem::create_directory(asterisk_);
        oldSettings_ = settings();
        Settings s;
        s.home = dir_;
        // The connection is refused locally, so a test without a lookup server of its own sees a
        // failed lookup and sends nothing to the network.
        s.ipLookupUrl = "http://127.0.0.1:1/json/";  // nothing listens there
        setSettings(s);
        resetTables();
    }
    void TearDown() override {
        currentLogLevel = 4;
        // Leaves the directory before it is removed; otherwise the process would be left in one
        // that no longer exists.
        std::filesystem::current_path(oldCwd_);
        std::filesystem::remove_all(dir_);
        setSettings(oldSettings_);
        resetTables();
    }

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next line runs.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(name, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as empty text, so a check that must tell the two apart
    // needs fs::exists.
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A missing file gives 0, because the structure starts out zeroed.
    static unsigned mode(const std::string& name) {
        struct stat info {};
        ::stat(name.c_str(), &info);
        return info.st_mode & 0777;
    }
    void setAsteriskPath() const {
        auto lock = lockStateExclusive();
        coreState().config["asterisk_conf_path"] = asterisk_;
    }
    void writePbxFiles(const std::string& manager = managerWithSecret,
                       const std::string& transports = transportsWithAddress) const {
        write(asterisk_ + "/manager.conf", manager);
        write(asterisk_ + "/pjsip.transports.conf", transports);
    }
    // A config.json that names the test's Asterisk directory, plus the given members.
    void writeConfig(const std::string& members = "") const {
        Json object = Json::parse("{" + members + "}");
        // Set after parsing, so it replaces an asterisk_conf_path among the given members. The
        // indented text with its final newline also differs from the compact form that a rewrite
        // leaves.
        object["asterisk_conf_path"] = asterisk_;
        write("config.json", object.dump(2) + "\n");
    }

    std::string dir_, asterisk_;
    std::filesystem::path oldCwd_;
    Settings oldSettings_;
};
