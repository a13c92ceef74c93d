// The fixture of the PJSIP reader tests, shared with the start-up reload tests that
// read the same files: a working directory and an Asterisk configuration directory of
// the test's own. Outside an anonymous namespace, so both files name one fixture.
#pragma once

#include "core/state.h"
#include "pbxconf/pjsip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

// The process is moved into the working directory for the snapshots.
class PjsipFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "pjsip-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        asterisk_ = root_ / "asterisk";
        home_ = root_ / "home";
        std::filesystem::create_directories(asterisk_);
        std::filesystem::create_directories(home_);
        previousCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(home_);
        {
            auto lock = lockStateExclusive();
            auto& config = coreState().config;
            auto it = config.find("asterisk_conf_path");
            if (it != config.end()) previousConfPath_ = it->second;
            config["asterisk_conf_path"] = asterisk_.string();
        }
        resetPjsipTables();
    }

    void TearDown() override {
        resetPjsipTables();
        {
            auto lock = lockStateExclusive();
            auto& config = coreState().config;
            if (previousConfPath_) config["asterisk_conf_path"] = *previousConfPath_;
            else config.erase("asterisk_conf_path");
        }
        std::filesystem::current_path(previousCwd_);
        std::filesystem::remove_all(root_);
    }

    void writeConf(const std::string& name, const std::string& text) const {
        std::ofstream(asterisk_ / name, std::ios::binary | std::ios::trunc) << text;
    }
    std::string confPath(const std::string& name) const { return (asterisk_ / name).string(); }

    static std::string readHomeFile(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static unsigned modeOf(const std::string& name) {
        struct stat info {};
        if (::stat(name.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }

    // The four files of a small PBX; each test changes what it needs.
    void writeAllFour() const {
        writeConf("pjsip.auth.conf", "[1001-auth]\ntype=auth\npassword=one\nusername=1001\n");
        writeConf("pjsip.auth_custom.conf", "[quillon-auth](!)\ntype = auth\n");
        writeConf("pjsip.endpoint.conf", "[1001]\ncallerid=Alice <1001>\n");
        writeConf("pjsip.endpoint_custom.conf", "[quillon-endpoints](!)\ntype = endpoint\n");
    }

    std::filesystem::path root_, asterisk_, home_, previousCwd_;
    std::optional<std::string> previousConfPath_;
};
