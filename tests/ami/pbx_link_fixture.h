// A PBX link for in-process tests: the test database, a home with an Asterisk
// configuration directory served by pbxsim, and an AMI client logged in to it,
// published as the session and running the event task.
#pragma once

#include "ami/session.h"
#include "core/state.h"
#include "store/extensions.h"
#include "store/userextensions.h"
#include "tests/support/pbxsim.h"
#include "tests/support/test_database.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class PbxLinkTest : public ::testing::Test {
protected:
    // Endpoint sections the PBX serves through GetConfigJSON (besides the custom file).
    virtual std::string endpointConf() const { return "[1001]\ntype=endpoint\ncallerid=Alice <1001>\n"; }

    void SetUp() override {
        // As on the PBX: pjsip.conf includes both endpoint files, neither includes the other.
        home_.writeFile(home_.asterisk() + "/pjsip.endpoint.conf", endpointConf());
        home_.writeFile(home_.asterisk() + "/pjsip.aor_custom.conf", "[quillon-aor](!)\ntype=aor\nmax_contacts=5\n");
        home_.writeFile(home_.asterisk() + "/pjsip.auth_custom.conf", "[quillon-auth](!)\ntype=auth\nauth_type=userpass\n");
        home_.writeFile(home_.asterisk() + "/pjsip.endpoint_custom.conf",
                        "[quillon-endpoints](!)\ntype=endpoint\ncontext=from-internal\n");
        home_.writeFile(home_.asterisk() + "/extensions_custom.conf", "[from-internal-custom]\n");
        char* cwd = ::getcwd(nullptr, 0);
        startDir_ = cwd ? cwd : "/";
        std::free(cwd);
        ASSERT_EQ(::chdir(home_.home().c_str()), 0);
        {
            auto lock = lockStateExclusive();
            coreState().config["asterisk_conf_path"] = home_.asterisk();
            clearExtensionsLocked();
        }
        ASSERT_TRUE(dbLoadUserExtensions());  // the fresh database's: none
        sim_ = std::make_unique<PbxSim>(home_.asterisk());
        client_ = std::make_shared<AmiClient>();
        ASSERT_TRUE(client_->connect(sim_->address()));
        attachEventTask(*client_);
        ASSERT_TRUE(client_->login("admin", "amp111"));
        setAmiSession(client_);
    }

    void TearDown() override {
        setAmiSession(nullptr);
        client_.reset();
        sim_.reset();
        (void)::chdir(startDir_.c_str());
    }

    // Waits up to `limit` for the condition.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    // The headers of an action as received, without its ActionID.
    static AmiHeaders withoutActionId(AmiHeaders headers) {
        std::erase_if(headers, [](const AmiHeader& h) { return equalsIgnoreCase(h.first, "ActionID"); });
        return headers;
    }

    std::string startDir_;
    TestHome home_;
    TestDatabase database_;
    std::unique_ptr<PbxSim> sim_;
    AmiSession client_;
};
