// The settings page and the test e-mail against the real binary: secrets kept from the
// browser, the save round trip, forms refused with config.json unchanged, and the test
// message through the SMTP stand-in in both TLS modes.
#include "tests/console/console_fixture.h"
#include "tests/support/cloudsim.h"
#include "tests/support/https_client.h"
#include "tests/support/smtpsim.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using console_test::formEncode;
using console_test::sessionCookieOf;
using Headers = std::vector<std::pair<std::string, std::string>>;
// Shared by the login and the form posts. Functions take their headers by value or copy them
// first, so appending a cookie or token leaves this constant as it is.
const Headers formHeaders = {{"Content-Type", "application/x-www-form-urlencoded"}};

// A complete form as the page posts it, password fields empty.
std::vector<std::pair<std::string, std::string>> settingsForm(const std::string& asteriskDir) {
    // Only the Asterisk directory varies, because the save checks that it exists and it must
    // therefore be the one inside the running test's home. Tests start from this complete form and
    // change single fields with set(), so a refusal can be traced to the one field that was
    // changed.
    return {{"admin_username", "boss"},
            {"admin_password", ""},
            {"admin_email", "boss@example.org"},
            {"ami_password", ""},
            {"ami_username", "admin"},
            {"asterisk_conf_path", asteriskDir},
            {"auto_join", "yes"},
            {"cert_dir", ""},
            {"homepageurl", "https://home.example/"},
            {"logo_filename", "logo.png"},
            {"max_extension_count_per_user", "3"},
            {"name", ""},
            {"public_hostname", "pbx.example.test"},
            {"public_ip", "198.51.100.20"},
            {"wifi_bssid", ""},
            {"wifi_ssid", "Office"},
            {"smtp_host", "localhost"},
            {"smtp_port", "587"},
            {"smtp_username", "mailer"},
            {"smtp_password", ""}};
}

// start() writes config.json, launches the server against the simulated cloud and logs in;
// request() then sends with the cookie and form token kept here. config() reads the file from disk
// rather than asking the server, so a test can compare what a page answers with what was really
// stored.
class SettingsPageTest : public ::testing::Test {
protected:
    // More members of config.json, each with a leading comma.
    void start(const std::string& members = {}) {
        // The text is pasted into a JSON object, which is why further members need their leading
        // comma. The secrets have distinct values, so finding one in a page or in the file tells
        // which of them got there.
        home.writeUsableConfig(R"(,"admin_username":"boss","admin_password":"pw-123","apikey":"file-apikey",)"
                               R"("smtp_password":"smtp-secret","wifi_password":"wifi-secret","description":"desk")" +
                               members);
        TandrelOptions options;
        // The server registers with the simulator instead of a real cloud, which lets
        // registrations() count what arrived there.
        options.cloudUrl = cloud.baseUrl();
        server = std::make_unique<TandrelServer>(home, options);
        // ASSERT_ macros return from the function they stand in and need it to be void, which is
        // why start() and login() hand back nothing and leave their results in members.
        ASSERT_TRUE(server->waitUntilServing()) << server->process().stderrText();
        login();
    }
    // The order matters: the cookie must be stored before "/" is fetched, since only a page loaded
    // with the session carries the form token to read. The password goes into the body without
    // form encoding, so pass one made of characters that need none.
    void login(const std::string& password = "pw-123") {
        auto reply = request("POST", "/login", formHeaders, "username=boss&password=" + password);
        // A good login redirects with 303. A refused one answers 200 with the login page again, so
        // checking for a mere success status would miss it.
        ASSERT_EQ(reply.status, 303) << reply.body;
        cookie = sessionCookieOf(reply);
        formToken = console_test::formTokenOf(request("GET", "/").body);
    }
    // With a session, a POST carries its form token as the pages' forms and scripts do.
    HttpsResult request(const std::string& method, const std::string& target, Headers headers = {},
                        const std::string& body = {}) {
        // An empty cookie means an anonymous request, and it holds back the form token as well.
        // Clearing cookie is therefore enough to drop the session in a test; formToken may keep
        // its old text.
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        if (!cookie.empty() && method == "POST") headers.emplace_back("X-Form-Token", formToken);
        return httpsRequest("localhost", server->port(), method, target, headers, body);
    }
    std::vector<std::pair<std::string, std::string>> form() const { return settingsForm(home.asterisk()); }
    // Replaces the value of a field already in the form. A name that is not there changes nothing
    // and reports nothing, so a misspelt name would leave the form valid.
    static void set(std::vector<std::pair<std::string, std::string>>& fields, const std::string& name,
                    const std::string& value) {
        for (auto& field : fields)
            if (field.first == name) field.second = value;
    }
    HttpsResult save(const std::vector<std::pair<std::string, std::string>>& fields) {
        return request("POST", "/settings", formHeaders, formEncode(fields));
    }
    // The ordered variant keeps the keys in file order, which the check on the position of
    // admin_email relies on. Parsing throws on broken JSON, so the tests that write a broken file
    // compare the raw text of home.readConfig() instead.
    nlohmann::ordered_json config() const { return nlohmann::ordered_json::parse(home.readConfig()); }

    // Members are destroyed in reverse order, so the server goes before the home directory and the
    // cloud it uses. Keep server declared after both.
    CloudSim cloud;
    TestHome home;
    std::unique_ptr<TandrelServer> server;
    std::string cookie;
    std::string formToken;
};

// Counts over the simulator's whole request list, so a caller interested in one action takes the
// count before and after it.
size_t registrations(CloudSim& cloud) {
    size_t count = 0;
    for (const auto& r : cloud.requests())
        if (r.body.find("REGISTER_TDSERVER") != std::string::npos) ++count;
    return count;
}

}  // namespace

TEST_F(SettingsPageTest, ThePageShowsNoSecretEscapesTextAndRegistersAgain) {
    start(R"(,"name":"<script>alert(1)</script>")");
    // Taken after start(), so registrations made during start-up and login are not counted as the
    // page's own.
    const size_t before = registrations(cloud);
    auto page = request("GET", "/settings");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(registrations(cloud), before + 1);
    const std::string stored = config().dump();
    // The list covers the secrets written by start(), the AMI password amp111 and the API key
    // known to the simulated cloud. The secret is added to the failure message because the loop
    // would otherwise not tell which one showed up.
    for (const char* secret : {"pw-123", "smtp-secret", "file-apikey", "amp111", CloudSim::defaultApiKey})
        EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(page.body.find("$y$"), std::string::npos);  // nor the password's hash
    EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
    // The escaped text must be present too: a page that left the name out altogether would also
    // pass the check above.
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.body.find("value=\"pbx.example.test\""), std::string::npos);

    // Without a session the page is the login form.
    cookie.clear();
    auto anonymous = request("GET", "/settings");
    // The status is 200 with or without a session, so only the body shows that the settings were
    // held back.
    EXPECT_EQ(anonymous.status, 200);
    EXPECT_EQ(anonymous.body.find("pbx.example.test"), std::string::npos);
    // A request that got as far as the mail settings would answer "Missing email configuration",
    // as no SMTP port is configured here. The absence of that word shows the anonymous post ended
    // earlier.
    EXPECT_EQ(request("POST", "/settings/test-email").body.find("Missing"), std::string::npos);
}

TEST_F(SettingsPageTest, SaveRoundTripKeepsSecretsAndABackup) {
    // Neither key has a field in the form, so a save that wrote only the form's fields would lose
    // them.
    start(R"(,"SMTPHost":"hand.example","aia_url":"https://aia.example/")");
    // Read after start(), when the server has already replaced the plain password by its hash. The
    // backup is later compared with this text byte for byte.
    const std::string previous = home.readConfig();
    const std::string storedHash = config()["admin_password"];
    ASSERT_TRUE(storedHash.starts_with("$y$"));

    auto saved = save(form());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_NE(saved.body.find("Settings saved successfully."), std::string::npos);
    // The answer to a save is the settings page again, so it must keep the stored secrets back
    // just as the GET does.
    EXPECT_EQ(saved.body.find("smtp-secret"), std::string::npos);
    EXPECT_EQ(saved.body.find("$y$"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat((home.home() + "/config.json").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions. The file holds
    // passwords, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(home.readFile(home.home() + "/config.json.bak"), previous);
    auto file = config();
    EXPECT_EQ(file["admin_password"], storedHash);     // an empty field keeps it
    EXPECT_EQ(file["ami_password"], "amp111");
    EXPECT_EQ(file["smtp_password"], "smtp-secret");
    EXPECT_EQ(file["name"], "pbx.example.test");       // an empty name takes the host name
    // The save empties the key, so file-apikey is gone from the file. The last test in this file
    // covers what this means for push messages.
    EXPECT_EQ(file["apikey"], "");
    EXPECT_EQ(file["auto_join"], "yes");
    // The count is stored as text, not as a JSON number.
    EXPECT_EQ(file["max_extension_count_per_user"], "3");
    // Keys without a form field are kept, after the 24 of the form.
    EXPECT_EQ(file["wifi_password"], "wifi-secret");
    EXPECT_EQ(file["SMTPHost"], "hand.example");
    EXPECT_EQ(file["aia_url"], "https://aia.example/");
    // Positions count from zero, so 23 steps from the first key reach the 24th. With admin_email
    // there, the keys kept from the old file can only follow after it.
    EXPECT_EQ(std::next(file.begin(), 23).key(), "admin_email");

    // A new password is stored hashed and opens the console once the page reloaded it.
    auto form2 = form();
    set(form2, "admin_password", "new-pass-1");
    ASSERT_EQ(save(form2).status, 200);
    const std::string newHash = config()["admin_password"];
    EXPECT_TRUE(newHash.starts_with("$y$")) << newHash;
    EXPECT_NE(newHash, storedHash);
    // Searches the raw file rather than one key, so the plain password would be found under
    // another key as well.
    EXPECT_EQ(home.readConfig().find("new-pass-1"), std::string::npos);
    // A password that merely looks like a hash is hashed too, never stored as it stands.
    set(form2, "admin_password", "$1$looks-like-a-hash");
    ASSERT_EQ(save(form2).status, 200);
    // The text starts with "$1$", a known crypt prefix. A check that took such a prefix as proof
    // of a hash would have stored it unchanged.
    EXPECT_EQ(home.readConfig().find("looks-like-a-hash"), std::string::npos);
    set(form2, "admin_password", "new-pass-1");
    ASSERT_EQ(save(form2).status, 200);
    // Must come before the cookie is cleared: loading the settings page reloads the configuration,
    // while an anonymous request gets only the login form.
    ASSERT_EQ(request("GET", "/settings").status, 200);
    cookie.clear();
    auto old = request("POST", "/login", formHeaders, "username=boss&password=pw-123");
    EXPECT_EQ(old.status, 200);
    EXPECT_NE(old.body.find("Invalid username or password"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the failure's delay
    login("new-pass-1");
    // The cookie was cleared above, so it is filled here only if the login with the new password
    // gave a new session.
    EXPECT_FALSE(cookie.empty());
}

TEST_F(SettingsPageTest, AFormThatWouldBreakTheConfigurationIsRefusedUnsaved) {
    start();
    // The reference for the whole test: after each refused form the file must still equal this
    // text.
    const std::string before = home.readConfig();
    struct Case {
        std::string field, value, error;
    };
    // Several values sit just past a rule. "25x" starts with a valid number, so the whole text has
    // to be checked; /tmp exists but lacks the two files; 1025 bytes is one over the limit of
    // 1024; a line break is a control character; and the bytes ff and fe do not occur in UTF-8.
    const std::vector<Case> cases = {
        {"admin_username", "", "Admin username and password are required."},
        {"asterisk_conf_path", "", "The Asterisk configuration directory is required."},
        {"asterisk_conf_path", "/nonexistent/asterisk", "The Asterisk configuration directory /nonexistent/asterisk does not exist."},
        {"cert_dir", "/tmp", "The certificate directory /tmp must hold certificate.pem and webserver.key."},
        {"smtp_port", "99999", "The SMTP port must be a number from 1 to 65535."},
        {"smtp_port", "25x", "The SMTP port must be a number from 1 to 65535."},
        {"max_extension_count_per_user", "-1", "Extensions per user at most must be a whole number."},
        {"auto_join", "maybe", "Accept join requests automatically must be yes or no."},
        {"name", std::string(1025, 'n'), "The field name is too long (at most 1024 bytes)."},
        {"public_hostname", "pbx\nInjected: 1", "The field public_hostname contains control characters."},
        {"wifi_ssid", "\xff\xfe", "The field wifi_ssid is not valid UTF-8 text."},
    };
    // Each pass builds a fresh form, so the bad value of one case does not carry over into the
    // next. The markup in homepageurl is accepted input here; it tests how the refused form is
    // shown again.
    for (const Case& c : cases) {
        auto fields = form();
        set(fields, c.field, c.value);
        set(fields, "homepageurl", "\"><script>alert(2)</script>");
        auto reply = save(fields);
        // A refusal is also answered with 200, because the form comes back with its error. The
        // message and the unchanged file are what tell it from a save.
        EXPECT_EQ(reply.status, 200) << c.field;
        EXPECT_NE(reply.body.find(c.error), std::string::npos) << c.field << ": " << reply.body.substr(0, 3000);
        EXPECT_EQ(reply.body.find("<script>alert(2)"), std::string::npos);
        // The quote has to be escaped along with the angle brackets. The value stands in an
        // attribute, where a bare quote would end it and let the rest become markup.
        EXPECT_NE(reply.body.find("&quot;&gt;&lt;script&gt;alert(2)"), std::string::npos);
        EXPECT_EQ(home.readConfig(), before) << c.field;
    }
    // A missing form is the same as empty fields.
    auto empty = request("POST", "/settings", formHeaders, "");
    EXPECT_NE(empty.body.find("Admin username and password are required."), std::string::npos);
    // Announces 70 * 1024 = 71680 bytes, which the server refuses with 413 for its size, not for
    // its contents.
    auto huge = httpsPostHeaderOnly("localhost", server->port(), "/settings", "application/x-www-form-urlencoded",
                                    70 * 1024);
    EXPECT_EQ(huge.status, 413) << huge.error;
    EXPECT_EQ(home.readConfig(), before);

    // A configuration directory gone since start-up ends start-up, but not a running
    // server: the page says what the reload found.
    home.writeConfig("{\"asterisk_conf_path\":\"/nonexistent/asterisk\"}");
    // The new file names no administrator, yet the session opened by start() still gets the page,
    // together with the reload error.
    auto gone = request("GET", "/settings");
    EXPECT_EQ(gone.status, 200);
    EXPECT_NE(gone.body.find("Reloading the configuration failed: /nonexistent/asterisk does not exist!"),
              std::string::npos);
    EXPECT_TRUE(server->process().running());

    // An unreadable config.json shows no page and takes no save.
    home.writeConfig("{\"name\":");
    auto broken = request("GET", "/settings");
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(broken.body.starts_with("Load config error: ")) << broken.body;
    // The form itself is valid; the save is refused because of the file it would have to be merged
    // into. The broken text must still be there afterwards instead of being replaced by the form's
    // values.
    EXPECT_EQ(save(form()).status, 500);
    EXPECT_EQ(home.readConfig(), "{\"name\":");
}

TEST_F(SettingsPageTest, TestEmailGoesThroughStartTlsAndImplicitTls) {
    // The simulator expects the same password that start() puts into smtp_password, so the login
    // succeeds. Its port is known only once it listens, which is why the configuration gets it
    // later through withPort().
    SmtpSim startTls({.tls = SmtpSimOptions::Tls::StartTls, .password = "smtp-secret"});
    ASSERT_TRUE(startTls.listening()) << startTls.error();
    // smtp_port is left out on purpose, so the first request finds exactly one setting missing.
    start(R"(,"admin_email":"boss@example.org","smtp_host":"localhost","smtp_username":"mailer",)"
          R"("SenderEmail":"tester@example.org")");

    auto missing = request("POST", "/settings/test-email");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Missing email configuration: SMTP port\n");

    // Writes the port straight into the file, past the form's own checks, which is how
    // "not-a-port" can get there at all. The running server does not see the edit until the
    // settings page is loaded.
    auto withPort = [&](const std::string& port) {
        auto file = config();
        file["smtp_port"] = port;
        home.writeConfig(file.dump());
        ASSERT_EQ(request("GET", "/settings").status, 200);  // the page reloads the table
    };
    withPort(std::to_string(startTls.port()));
    auto sent = request("POST", "/settings/test-email");
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, "Test email sent successfully");
    // Wait before reading sessions(): the simulator may finish recording the session after the
    // server has already answered, and at(0) would throw on an empty list.
    ASSERT_TRUE(startTls.waitForSessions(1));
    SmtpSession session = startTls.sessions().at(0);
    // The connection starts in plain text in this mode, so the upgrade has to be complete before
    // the credentials are sent.
    EXPECT_TRUE(session.tlsAtLogin);
    // The sender is taken from admin_email and the recipient from SenderEmail, whatever the second
    // name suggests.
    EXPECT_EQ(session.mailFrom, "boss@example.org");
    EXPECT_EQ(session.rcptTo, std::vector<std::string>{"tester@example.org"});
    // Compared as a whole: SMTP wants CRLF line ends, and the empty line separates the headers
    // from the text.
    EXPECT_EQ(session.message,
              "From: boss@example.org\r\nTo: tester@example.org\r\nSubject: Test Email from Tandrel\r\n\r\n"
              "This is a test email to confirm SMTP settings are correct.\r\n");

    withPort("not-a-port");
    auto badPort = request("POST", "/settings/test-email");
    // An unusable port gives 500 with the reason, whereas a missing one gave 400. The mail
    // settings count as complete as soon as the port has a value.
    EXPECT_EQ(badPort.status, 500);
    EXPECT_EQ(badPort.body, "Error sending test email: sendEmail(): invalid SMTP port: parsing \"not-a-port\": invalid syntax\n");

    // Implicit TLS needs port 465 itself, which only a privileged test process may take.
    SmtpSim implicitTls({.tls = SmtpSimOptions::Tls::Implicit, .password = "other", .port = 465});
    // Skipping marks the whole test as skipped, even though the part above has run. Checks that
    // need no privileged port must therefore stay above this line.
    if (!implicitTls.listening()) GTEST_SKIP() << implicitTls.error();
    withPort("465");
    auto refused = request("POST", "/settings/test-email");
    EXPECT_EQ(refused.status, 500);
    // The simulator wants the password "other" while the server sends smtp-secret, so the login is
    // refused. The SMTP server's own reply has to reach the person testing.
    EXPECT_EQ(refused.body,
              "Error sending test email: sendEmail(): authentication error: 535 5.7.8 Authentication credentials invalid\n");
    ASSERT_TRUE(implicitTls.waitForSessions(1));
    EXPECT_TRUE(implicitTls.sessions().at(0).tlsAtLogin);
}

// The test right after a save uses the saved mail settings, and a cleared field is named
// as the form names it.
TEST_F(SettingsPageTest, TestEmailAfterASaveUsesWhatWasSaved) {
    SmtpSim smtp({.tls = SmtpSimOptions::Tls::StartTls, .password = "smtp-secret"});
    ASSERT_TRUE(smtp.listening()) << smtp.error();
    // Names under .invalid do not resolve, so the message can be sent only if the saved host
    // replaces this one.
    start(R"(,"admin_email":"old@example.org","smtp_host":"old-host.invalid","smtp_port":"25",)"
          R"("smtp_username":"mailer")");
    auto fields = form();
    set(fields, "smtp_port", std::to_string(smtp.port()));
    set(fields, "admin_email", "new@example.org");
    // Unlike withPort(), nothing loads the settings page between the save and the test message, so
    // the save itself has to put the new settings into effect. The empty smtp_password field keeps
    // smtp-secret, which the simulator asks for.
    ASSERT_EQ(save(fields).status, 200);
    auto sent = request("POST", "/settings/test-email");
    EXPECT_EQ(sent.status, 200) << sent.body;
    ASSERT_TRUE(smtp.waitForSessions(1));
    EXPECT_EQ(smtp.sessions().at(0).mailFrom, "new@example.org");

    // field is the name the form posts, named the label that the error message uses for it.
    struct Case {
        const char* field;
        const char* named;
    };
    // Each pass starts from a complete form, which restores the field cleared by the pass before.
    // So just one setting is missing each time.
    for (const Case& c : {Case{"smtp_host", "SMTP host"}, Case{"smtp_username", "SMTP username"},
                          Case{"admin_email", "Administrator e-mail"}}) {
        auto cleared = form();
        set(cleared, c.field, "");
        ASSERT_EQ(save(cleared).status, 200);
        auto missing = request("POST", "/settings/test-email");
        EXPECT_EQ(missing.status, 400);
        EXPECT_EQ(missing.body, std::string("Missing email configuration: ") + c.named + "\n");
    }
    // The refused requests must not have contacted the simulator: only the first message left a
    // session.
    EXPECT_EQ(smtp.sessions().size(), 1u);
}

TEST_F(SettingsPageTest, ALogoUploadIsStoredNamedAndServed) {
    start(R"(,"logo_filename":"")");
    // File name and content type claim PNG whatever the bytes are, so the server's decision has to
    // come from the content.
    auto upload = [&](const std::string& bytes) {
        return request("POST", "/settings/logo",
                       {{"Content-Type", "multipart/form-data; boundary=" + console_test::multipartBoundary}},
                       console_test::multipartBody({{"logo", bytes, "mark.png", "image/png"}}));
    };
    auto refused = upload("<svg onload=alert(1)>");
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(console_test::contains(refused.body, "The logo must be a PNG or JPEG image."));
    EXPECT_EQ(config()["logo_filename"], "");

    // The eight bytes are the PNG signature, followed by 64 zero bytes, 72 in all. This is no
    // complete image, which shows that the signature is enough to be accepted. The zeros need the
    // count constructor, since a string literal would end at the first of them.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
    auto saved = upload(png);
    EXPECT_EQ(saved.status, 200);
    EXPECT_TRUE(console_test::contains(saved.body, "Logo saved."));
    // The stored name is logo.png, not the uploaded name mark.png.
    EXPECT_EQ(config()["logo_filename"], "logo.png");
    EXPECT_EQ(home.readFile(home.home() + "/logo.png"), png);
    EXPECT_EQ(config()["admin_username"], "boss");  // the rest of the file stays
    auto served = request("GET", "/logo");
    EXPECT_EQ(served.body, png);
    EXPECT_TRUE(console_test::contains(request("GET", "/settings").body, "class=\"brand-logo\" src=\"/logo\""));
}

TEST(SettingsPageApiKeyTest, AFailedRegistrationAfterASaveLeavesTheRelaysTheirKey) {
    ApiServerOptions options;
    options.configMembers = R"(,"admin_username":"boss","admin_password":"pw-123")";
    // Two users, so that a message from alice to bob gives the server something to push.
    options.seedSql = "INSERT INTO users (username, email, name) VALUES ('alice', 'alice@x.test', 'Alice'), "
                      "('bob', 'bob@x.test', 'Bob')";
    ApiServer api(options);
    const auto session = console_test::consoleLogin(api.port());
    const std::string& cookie = session.cookie;
    ASSERT_FALSE(cookie.empty());
    // This test runs without the fixture, so it adds the cookie and form token that request()
    // would otherwise supply.
    Headers headers = formHeaders;
    headers.emplace_back("Cookie", cookie);
    headers.emplace_back("X-Form-Token", session.formToken);
    // The saved file holds an empty apikey; the page then reloads it, and the cloud fails.
    ASSERT_EQ(httpsRequest("localhost", api.port(), "POST", "/settings", headers,
                           formEncode(settingsForm(api.home().asterisk())))
                  .status,
              200);
    // The search includes the space after the colon, so it depends on the layout in which the save
    // writes the file.
    EXPECT_NE(api.home().readConfig().find("\"apikey\": \"\""), std::string::npos);
    // The failure must be set after the save and before the page load. The reload then reads an
    // empty key while the registration cannot deliver a new one.
    api.cloud().configure({{"register_mode", "http500"}});
    ASSERT_EQ(httpsRequest("localhost", api.port(), "GET", "/settings", {{"Cookie", cookie}}).status, 200);

    ASSERT_EQ(api.call({{"type", "NEW_MESSAGE"}, {"username", "alice"}, {"from", "alice"}, {"to", "bob"},
                        {"roomid", "r"}, {"message", "hi"}, {"attachment", ""}}),
              (Json{{"statusCode", 200}}));
    std::vector<Json> pushes;
    // The push can reach the cloud after the API call has returned, so the loop looks again every
    // 50 ms for up to 10 seconds. The steady clock keeps this limit independent of changes to the
    // system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pushes.empty() && std::chrono::steady_clock::now() < deadline) {
        // The list also holds other requests, so bodies that are not JSON or have another action
        // are passed over. It is read from the start on each pass, but only while pushes is empty,
        // so no push is collected twice.
        for (const CloudRequest& r : api.cloud().requests()) {
            auto body = parseJson(r.body);
            if (body && body->value("action", "") == "PUSH_NOTIFY") pushes.push_back(*body);
        }
        if (pushes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(pushes.empty());
    // The pushes must carry the key from before the failure. Taking over the empty key from the
    // reloaded file would break them.
    for (const Json& push : pushes) EXPECT_EQ(push.value("apikey", ""), CloudSim::defaultApiKey);
}
