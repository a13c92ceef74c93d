// The console in a real browser: tests/browser/console.mjs drives headless Chromium
// against the real binary (sign-in, every page at desktop and phone sizes, a user and a
// user extension added and edited, extensions added, edited and deleted through the
// stand-in PBX tools, the dashboard's charts). Its screenshots are kept in
// browser-screenshots/ of the test's working directory (build-test/tests/).
#include "tests/console/console_fixture.h"
#include "tests/pkg/standin_tools.h"
#include "tests/support/child_process.h"

#include "core/text.h"

#include <unistd.h>

#include <filesystem>

using namespace console_test;
namespace fs = std::filesystem;

namespace {

const fs::path browserDir = fs::path(TANDREL_SOURCE_DIR) / "tests" / "browser";

std::string chromiumPath() {
    const char* chosen = std::getenv("CHROMIUM");
    return chosen && *chosen ? chosen : "/usr/bin/chromium";
}

// The node program on PATH (the child is started without a PATH search).
std::string nodePath() {
    const char* path = std::getenv("PATH");
    for (const std::string& dir : splitOn(path ? path : "/usr/local/bin:/usr/bin", ':')) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

}  // namespace

TEST(ConsoleBrowserTest, AdministratorWalksThroughTheConsole) {
    ASSERT_TRUE(fs::exists(chromiumPath())) << chromiumPath() << " is missing: scripts/test installs Debian's chromium";
    ASSERT_TRUE(fs::exists(browserDir / "node_modules" / "playwright-core"))
        << "tests/browser/node_modules is missing: scripts/test runs npm ci there";

    const std::string node = nodePath();
    ASSERT_NE(node, "") << "node is missing: scripts/test installs Node.js";

    // The PBX's tools for the extension pages: the stand-in fwconsole and framework.
    ScratchDir pbxTools;
    pbxTools.write("bin/fwconsole", standinFwconsole, 0755);
    pbxTools.write("pbx/freepbx.conf", standinFreepbxConf);

    SuiteServer server;
    ApiServerOptions options;
    options.configMembers = adminMembers;
    options.endpoints = {{"5001", "Desk"}, {"5002", "Phone"}};
    // Long values that must not push a list's buttons out of reach.
    const std::string longName = "a-very-long-username-" + std::string(16, 'x') + "@example.org";  // 49
    options.seedSql = "INSERT INTO users (username, email, name) VALUES ('" + longName + "', '" + longName +
                      "', 'Someone With A Very Long Display Name Indeed');"
                      "INSERT INTO joinrequests (id, username, name, email, hostname, status) VALUES ('j-long', '" +
                      longName + "', 'Long Name', '" + longName + "', 'a-rather-long-host-name.example.org', 1)";
    options.env = {{"TANDREL_FWCONSOLE", pbxTools / "bin/fwconsole"},
                   {"TANDREL_FREEPBX_CONF", pbxTools / "pbx/freepbx.conf"}};
    server.start(options);
    ASSERT_TRUE(server.ready()) << server.failure;
    pbxTools.write("bin/pjsip_dir", server->home().asterisk());
    server->home().writeFile(server->home().home() + "/csv/extension-tpl.csv", "Extension,Name,Secret\nx1,x2,x3\n");
    // The pages' style sheet and scripts, as an installation has them.
    fs::copy(fs::path(TANDREL_SOURCE_DIR) / "install" / "static", server->home().home() + "/static",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    const fs::path screenshots = fs::current_path() / "browser-screenshots";
    std::error_code ignored;
    fs::remove_all(screenshots, ignored);
    ChildProcess browser(ChildOptions{
        .program = node,
        .args = {(browserDir / "console.mjs").string()},
        .env = {{"TANDREL_URL", "https://localhost:" + std::to_string(server->port())},
                {"TANDREL_ADMIN_USER", "boss"},
                {"TANDREL_ADMIN_PASSWORD", "pw-123"},
                {"TANDREL_SCREENSHOTS", screenshots.string()},
                {"CHROMIUM", chromiumPath()}},
        // Chromium would otherwise load the test's sanitizer runtime settings.
        .unsetEnv = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LD_PRELOAD"},
    });
    auto status = browser.waitForExit(std::chrono::minutes(3));
    if (!status) browser.stop();
    EXPECT_EQ(status, std::optional<int>(0)) << browser.stdoutText() << browser.stderrText();
    EXPECT_TRUE(contains(browser.stdoutText(), " passed, 0 failed")) << browser.stdoutText();
    EXPECT_TRUE(fs::exists(screenshots / "dashboard-live.png"));
}
