// The mail sender against the SMTP stand-in: both TLS modes, where credentials may go,
// each step's refusal, the configuration it reads, and its time limit.
#include "net/mail.h"

#include "core/settings.h"
#include "core/state.h"
#include "tests/support/certs.h"
#include "tests/support/child_process.h"
#include "tests/support/smtpsim.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Saves the settings, the SMTP limits and the stored configuration, and puts them back after each
// test, because the tests overwrite all three. Each test starts with an empty configuration and
// fills in what it needs.
class MailTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedSettings_ = settings();
        Settings next = savedSettings_;
        next.caFile = testCertificates().caFile;
        setSettings(next);
        savedLimits_ = smtpLimits();
        auto lock = lockStateExclusive();
        savedConfig_ = coreState().config;
        coreState().config.clear();
    }
    void TearDown() override {
        setSettings(savedSettings_);
        setSmtpLimits(savedLimits_);
        auto lock = lockStateExclusive();
        coreState().config = savedConfig_;
    }

    // The mail keys for a server at host:port, the page's own keys left empty.
    static void configure(const std::string& host, const std::string& port, const std::string& password = "mail-pw") {
        // Assigning the whole table drops keys left by an earlier call, so a test can call this
        // repeatedly. The lock ends with the function, before the mail is sent.
        auto lock = lockStateExclusive();
        coreState().config = {{"SMTPHost", host},         {"SMTPPort", port},         {"SMTPUsername", "mailer"},
                              {"SMTPPassword", password}, {"AdminEmail", "admin@pbx.example"}};
    }
    // Port 465 (implicit TLS) on the host, answered by the stand-in's own port.
    static void routeImplicitTls(const SmtpSim& sim, const std::string& host = "localhost") {
        SmtpLimits limits = smtpLimits();
        limits.connectTo = host + ":465:127.0.0.1:" + std::to_string(sim.port());
        setSmtpLimits(limits);
    }
    // Gives an empty text on success, so a test can compare the outcome with "" or with the exact
    // error.
    static std::string send() {
        auto sent = sendEmail("user@example.org", "admin@pbx.example", "Test", "Hello");
        return sent ? std::string() : sent.error().message;
    }

private:
    Settings savedSettings_;
    SmtpLimits savedLimits_;
    StringTable savedConfig_;
};

TEST_F(MailTest, DeliversOverStartTlsAndOverImplicitTls) {
    for (auto tls : {SmtpSimOptions::Tls::StartTls, SmtpSimOptions::Tls::Implicit}) {
        SmtpSim sim({.tls = tls});
        ASSERT_TRUE(sim.listening()) << sim.error();
        if (tls == SmtpSimOptions::Tls::Implicit) {
            routeImplicitTls(sim);
            configure("localhost", "0465");  // leading zeros still mean 465
        } else {
            configure("localhost", std::to_string(sim.port()));
        }
        // The subject has letters outside ASCII, and the body has bare line feeds and a line with
        // a leading dot, which SMTP must escape so that it cannot be mistaken for the end of the
        // message.
        auto sent = sendEmail("user@example.org", "admin@pbx.example", "Grüße aus dem Büro",
                              "first line\n.a line that starts with a dot\nlast line");
        ASSERT_TRUE(sent) << sent.error().message;
        ASSERT_TRUE(sim.waitForSessions(1));
        const SmtpSession session = sim.sessions().at(0);
        EXPECT_TRUE(session.tlsAtLogin);
        EXPECT_TRUE(session.loggedIn);
        EXPECT_EQ(session.loginUser, "mailer");
        EXPECT_EQ(session.mailFrom, "admin@pbx.example");
        EXPECT_EQ(session.rcptTo, std::vector<std::string>{"user@example.org"});
        // The subject arrives as plain UTF-8, line feeds have become CRLF, and the leading dot is
        // still there exactly once.
        EXPECT_EQ(session.message,
                  "From: admin@pbx.example\r\nTo: user@example.org\r\nSubject: Grüße aus dem Büro\r\n\r\n"
                  "first line\r\n.a line that starts with a dot\r\nlast line\r\n");
        EXPECT_TRUE(session.delivered);
        EXPECT_TRUE(session.quit);
    }
}

TEST_F(MailTest, EachRefusalNamesItsStepAndCarriesTheServersReply) {
    struct Case {
        SmtpSimOptions options;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{.password = "other"}, "authentication error: 535 5.7.8 Authentication credentials invalid"},
        {{.offerAuth = false}, "authentication error: the server offers no authentication"},
        {{.greeting = "554 5.3.2 Too busy"}, "SMTP client creation error: 554 5.3.2 Too busy"},
        {{.mailReply = "550 5.7.1 Sender rejected"}, "MAIL FROM error: 550 5.7.1 Sender rejected"},
        {{.rcptReply = "550 5.1.1 No such user"}, "RCPT TO error: 550 5.1.1 No such user"},
        {{.dataReply = "554 5.5.1 No valid recipients"}, "DATA error: 554 5.5.1 No valid recipients"},
        {{.endOfDataReply = "552 5.3.4 Message too big"}, "write closer close error: 552 5.3.4 Message too big"},
    };
    // Taken by value because the TLS mode is set on the copy; the table itself is const.
    for (Case c : cases) {
        c.options.tls = SmtpSimOptions::Tls::Implicit;
        SmtpSim sim(c.options);
        ASSERT_TRUE(sim.listening()) << sim.error();
        routeImplicitTls(sim);
        configure("localhost", "465");
        EXPECT_EQ(send(), "sendEmail(): " + c.expected);
        ASSERT_TRUE(sim.waitForSessions(1));
        EXPECT_FALSE(sim.sessions().at(0).delivered) << c.expected;
    }

    // With STARTTLS every failure is the one SendMail error.
    SmtpSim sim({.tls = SmtpSimOptions::Tls::StartTls, .password = "other"});
    configure("localhost", std::to_string(sim.port()));
    EXPECT_EQ(send(), "sendEmail(): SMTP SendMail error: 535 5.7.8 Authentication credentials invalid");
}

TEST_F(MailTest, CredentialsGoOnlyOverTlsOrToThisHost) {
    {  // A remote server without STARTTLS never sees the login, nor the message.
        SmtpSim sim({.tls = SmtpSimOptions::Tls::None});
        SmtpLimits limits = smtpLimits();
        limits.connectTo = "mail.example:" + std::to_string(sim.port()) + ":127.0.0.1:" + std::to_string(sim.port());
        setSmtpLimits(limits);
        configure("mail.example", std::to_string(sim.port()));
        EXPECT_TRUE(send().starts_with("sendEmail(): SMTP SendMail error: ")) << send();
        ASSERT_TRUE(sim.waitForSessions(1));
        for (const SmtpSession& session : sim.sessions()) {
            EXPECT_EQ(session.loginUser, "");
            EXPECT_FALSE(session.delivered);
        }
    }
    {  // A certificate for another name is refused before the login.
        SmtpSim sim({.tls = SmtpSimOptions::Tls::StartTls});
        SmtpLimits limits = smtpLimits();
        limits.connectTo = "mail.example:" + std::to_string(sim.port()) + ":127.0.0.1:" + std::to_string(sim.port());
        setSmtpLimits(limits);
        configure("mail.example", std::to_string(sim.port()));
        // The error is kept in a variable because two checks read it; another send() would open
        // another session.
        std::string error = send();
        EXPECT_TRUE(error.starts_with("sendEmail(): SMTP SendMail error: ")) << error;
        EXPECT_NE(error.find("certificate"), std::string::npos) << error;
        ASSERT_TRUE(sim.waitForSessions(1));
        EXPECT_EQ(sim.sessions().at(0).loginUser, "");
    }
    {  // The same certificate for implicit TLS: refused at the dial.
        SmtpSim sim({.tls = SmtpSimOptions::Tls::Implicit});
        routeImplicitTls(sim, "mail.example");
        configure("mail.example", "465");
        EXPECT_TRUE(send().starts_with("sendEmail(): TLS dial error: ")) << send();
    }
    {  // This host's own server may take the login in clear.
        SmtpSim sim({.tls = SmtpSimOptions::Tls::None});
        // Default limits clear the route of the block before, so the address configured next is
        // dialled directly.
        setSmtpLimits({});
        configure("127.0.0.1", std::to_string(sim.port()));
        EXPECT_EQ(send(), "");
        ASSERT_TRUE(sim.waitForSessions(1));
        EXPECT_FALSE(sim.sessions().at(0).tlsAtLogin);
        EXPECT_TRUE(sim.sessions().at(0).delivered);
    }
}

TEST_F(MailTest, MissingFieldsBadPortsAndAnAddressThatWouldAddCommands) {
    for (const char* key : {"SMTPHost", "SMTPPort", "SMTPUsername", "SMTPPassword", "AdminEmail"}) {
        configure("localhost", "25");
        {
            // The inner block releases the lock before send() runs, since sending has to read this
            // same configuration.
            auto lock = lockStateExclusive();
            coreState().config[key] = "";
        }
        EXPECT_EQ(send(), "sendEmail(): missing SMTP configuration fields") << key;
    }
    // The port must be digits alone, so a sign or a trailing blank is a syntax error, while 0 and
    // 70000 are well-formed numbers outside the range of ports.
    const std::vector<std::pair<std::string, std::string>> ports = {
        {"abc", "parsing \"abc\": invalid syntax"},   {"+25", "parsing \"+25\": invalid syntax"},
        {"25 ", "parsing \"25 \": invalid syntax"},    {"70000", "parsing \"70000\": out of range"},
        {"0", "parsing \"0\": out of range"},
    };
    for (const auto& [port, detail] : ports) {
        configure("localhost", port);
        EXPECT_EQ(send(), "sendEmail(): invalid SMTP port: " + detail);
    }
    // Nothing listens on the port.
    configure("localhost", std::to_string(freePort()));
    EXPECT_TRUE(send().starts_with("sendEmail(): SMTP SendMail error: ")) << send();

    configure("localhost", "25");
    // Passed on as it is, the line break would end the RCPT TO command and start a second one for
    // another recipient. The address is refused as a whole instead of being cleaned up.
    auto injected = sendEmail("user@example.org\r\nRCPT TO:<other@example.org>", "admin@pbx.example", "s", "b");
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message, "sendEmail(): SMTP SendMail error: invalid recipient address");
    // The characters after the name would be read as a path and a query if the host were put into
    // a URL, so the name is refused at the dial step.
    configure("localhost/path?x", "465");
    EXPECT_EQ(send(), "sendEmail(): TLS dial error: invalid host name localhost/path?x");
}

TEST_F(MailTest, ThePagesKeysComeFirst) {
    {
        auto lock = lockStateExclusive();
        // Covers three lookups: smtp_host wins over SMTPHost, the empty smtp_port gives way to
        // SMTPPort, and AdminEmail is found under admin_email alone.
        coreState().config = {{"SMTPHost", "file.example"}, {"smtp_host", "page.example"}, {"SMTPPort", "587"},
                              {"smtp_port", ""},            {"admin_email", "boss@example.org"}};
    }
    EXPECT_EQ(mailConfigValue("SMTPHost"), "page.example");
    EXPECT_EQ(mailConfigValue("SMTPPort"), "587");
    EXPECT_EQ(mailConfigValue("AdminEmail"), "boss@example.org");
    // With no sender of its own set, the sender falls back to the admin address; the value stored
    // next takes over from it.
    EXPECT_EQ(mailConfigValue("SenderEmail"), "boss@example.org");
    {
        auto lock = lockStateExclusive();
        coreState().config["SenderEmail"] = "tester@example.org";
    }
    EXPECT_EQ(mailConfigValue("SenderEmail"), "tester@example.org");
}

TEST_F(MailTest, ASilentServerIsGivenUpAfterTheConnectLimit) {
    SmtpSim sim({.tls = SmtpSimOptions::Tls::Implicit, .stallGreeting = true});
    routeImplicitTls(sim);
    SmtpLimits limits = smtpLimits();
    // Both limits are shortened to one second, so the test need not wait for the usual ones. The
    // bound of five seconds below leaves room for a slow machine.
    limits.connect = std::chrono::milliseconds(1000);
    limits.step = std::chrono::milliseconds(1000);
    setSmtpLimits(limits);
    configure("localhost", "465");
    auto start = std::chrono::steady_clock::now();
    std::string error = send();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error.starts_with("sendEmail(): SMTP client creation error: ")) << error;
    EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
