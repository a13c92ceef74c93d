// A cloudsim for the test suite, the settings pointed at it, and a clean copy of the
// state the cloud link reads and writes, restored after each test.
#pragma once

#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/http_client.h"
#include "tests/support/certs.h"
#include "tests/support/cloudsim.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

// Gives each test the same starting point while one simulator serves the whole suite. SetUp saves
// the process-wide settings, HTTP timeouts, log level and core state, then resets the simulator
// and empties the core state; TearDown puts the saved values back. Because the helpers and the
// test bodies change those same globals, their changes end with the test. The certificates made by
// otherCertificate() are the exception: they stay on disk for later runs.
class CloudSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { simulator = std::make_unique<CloudSim>(); }
    static void TearDownTestSuite() { simulator.reset(); }

    void SetUp() override {
        savedSettings = settings();
        Settings next = savedSettings;
        next.cloudUrl = sim().baseUrl();
        // The simulator is reached over TLS, so its certificate has to chain to the test CA named
        // here.
        next.caFile = testCertificates().caFile;
        setSettings(next);
        savedTimeouts = httpTimeouts();
        savedLogLevel = currentLogLevel;
        sim().reset();
        // Saving and clearing happen under one exclusive lock, so no other thread can change the
        // state in between.
        auto lock = lockStateExclusive();
        savedState = coreState();
        coreState() = CoreState{};
    }

    void TearDown() override {
        setSettings(savedSettings);
        setHttpTimeouts(savedTimeouts);
        currentLogLevel = savedLogLevel;
        auto lock = lockStateExclusive();
        coreState() = savedState;
    }

    static CloudSim& sim() { return *simulator; }

    // Merges into the configuration: an existing key is overwritten and keys not named here stay.
    static void setConfig(const StringTable& values) {
        auto lock = lockStateExclusive();
        for (const auto& [key, value] : values) coreState().config[key] = value;
    }

    // Points the cloud at a loopback port where nothing listens.
    static void makeCloudUnreachable() {
        Settings next = settings();
        next.cloudUrl = "https://127.0.0.1:" + std::to_string(freePort());
        setSettings(next);
    }

    // A certificate and key in TANDREL_BINARY_DIR/<folder>, made once: for `dnsName`,
    // signed by the test CA or, with `selfSigned`, by nobody anyone trusts.
    struct OtherCertificate {
        bool selfSigned = false;
    };
    // The folder name alone decides whether a certificate is reused, so each pair of DNS name and
    // kind needs its own folder.
    static CloudSimOptions otherCertificate(const std::string& folder, const std::string& dnsName,
                                            OtherCertificate kind) {
        std::string dir = std::string(TANDREL_BINARY_DIR) + "/" + folder;
        CloudSimOptions options{dir + "/certificate.pem", dir + "/webserver.key"};
        if (std::filesystem::exists(options.certificate)) return options;
        // The files are built in a directory named after the process id, so test processes running
        // side by side don't write over each other's half-made files.
        std::string work = dir + ".tmp." + std::to_string(::getpid());
        std::filesystem::create_directories(work);
        std::string san = "subjectAltName=DNS:" + dnsName;
        std::string command;
        if (kind.selfSigned) {
            command = "openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=" + dnsName + " -addext " + san +
                      " -keyout " + work + "/webserver.key -out " + work + "/certificate.pem";
        } else {
            // The serial file goes into the work directory too, which keeps parallel runs from
            // sharing one beside the CA.
            const auto& certs = testCertificates();
            command = "openssl req -newkey rsa:2048 -nodes -subj /CN=" + dnsName + " -keyout " + work +
                      "/webserver.key -out " + work + "/server.csr && printf '" + san + "\\n' > " + work +
                      "/ext.cnf && openssl x509 -req -in " + work + "/server.csr -CA " + certs.caFile + " -CAkey " +
                      certs.dir + "/ca.key -CAcreateserial -CAserial " + work + "/ca.srl -days 3650 -extfile " +
                      work + "/ext.cnf -out " + work + "/certificate.pem";
        }
        // The parentheses send the output of the whole && chain to /dev/null, not just that of its
        // last command.
        EXPECT_EQ(std::system(("(" + command + ") >/dev/null 2>&1").c_str()), 0) << command;
        std::error_code ignored;
        // The finished directory appears under its final name in one step. If another process got
        // there first, renaming onto its non-empty directory fails; this copy is then deleted and
        // the other one is used.
        std::filesystem::rename(work, dir, ignored);
        if (ignored) std::filesystem::remove_all(work, ignored);
        return options;
    }

    // Being inline, the static member can be defined in this header and included by several test
    // files.
    static inline std::unique_ptr<CloudSim> simulator;
    Settings savedSettings;
    HttpTimeouts savedTimeouts;
    int savedLogLevel = 4;
    CoreState savedState;
};
