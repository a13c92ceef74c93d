// Outgoing mail: one plain-text message through the administrator's SMTP server, over
// implicit TLS on port 465 and with STARTTLS on any other port. Blocking: call from a
// worker, never from an I/O thread.
#pragma once

#include "core/error.h"
#include "core/config_keys.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

// Sends one message from `from` to `to` (envelope and headers alike). The server, port and
// login come from the configuration at every call (mailConfigValue). Errors read
// "sendEmail(): <step> error: <detail>"; an SMTP refusal's detail is the server's reply.
Result<> sendEmail(const std::string& to, const std::string& from, const std::string& subject,
                   const std::string& body);

// The mail keys of config.json and the settings page's keys for the same values. The
// page's key wins when it is set, so what the page shows is what is used; the key below
// fills in what the page leaves empty. "SenderEmail" (the test message's recipient),
// which has no page field, falls back to the administrator's address.
inline constexpr std::pair<std::string_view, std::string_view> mailConfigKeys[] = {
    {configkey::mailHost, configkey::smtpHost},
    {configkey::mailPort, configkey::smtpPort},
    {configkey::mailUsername, configkey::smtpUsername},
    {configkey::mailPassword, configkey::smtpPassword},
    {configkey::mailAdminEmail, configkey::adminEmail},
};
// The value the sender uses for one of the keys above or "SenderEmail".
std::string mailConfigValue(std::string_view key);

// The sender's time limits: to connect (the TLS handshake, greeting, STARTTLS and login
// included), and for each reply of the server afterwards.
struct SmtpLimits {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds step{60000};
    // libcurl's connect-to rule ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"), empty in
    // service. Tests use it to let a stand-in on a free port answer for port 465 or for
    // a host name that is not local.
    std::string connectTo;
};
void setSmtpLimits(SmtpLimits limits);
SmtpLimits smtpLimits();
