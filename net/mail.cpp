// The SMTP conversation is libcurl's; this file decides the mode (implicit TLS or
// STARTTLS), when credentials may go out, and which step a failure belongs to. libcurl
// runs the whole conversation in one call, so the step is followed through its protocol
// trace: the commands it sends and the replies it reads. Only the command's verb is
// looked at, never the rest of a line (AUTH carries the credentials).
#include "net/mail.h"

#include "core/config_keys.h"
#include "core/guarded_slot.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "net/curl_trust.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

constexpr std::string_view caller = "sendEmail()";
constexpr int implicitTlsPort = 465;
// A server reply kept for an error message is cut to this length.
constexpr size_t maxReplyText = 512;

GuardedSlot<SmtpLimits> limits;

enum class Step { Dial, Greeting, Login, MailFrom, RcptTo, Data, Message, EndOfData };

// What the protocol trace showed of the conversation so far.
struct Conversation {
    Step step = Step::Dial;
    bool tlsUp = false;
    bool authSent = false;
    bool noAuthOffered = false;  // the upload was stopped because no login took place
    bool quitting = false;       // QUIT went out: what follows is no step of the message
    // The latest refusal (a 4xx or 5xx reply) and the step it answered.
    std::string refusal;
    Step refusalStep = Step::Dial;
};

struct Upload {
    std::string text;
    size_t sent = 0;
    bool started = false;
    Conversation* conversation;
};

std::string firstWordUpper(std::string_view line) {
    size_t end = line.find_first_of(" \r\n:");
    std::string word(line.substr(0, end));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word;
}

int onTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* conversation = static_cast<Conversation*>(user);
    std::string_view text(data, size);
    if (conversation->quitting) return 0;
    if (type == CURLINFO_HEADER_OUT) {
        const std::string verb = firstWordUpper(text);
        if (verb == "EHLO" || verb == "HELO" || verb == "STARTTLS") {
            conversation->step = Step::Login;
        } else if (verb == "AUTH") {
            conversation->step = Step::Login;
            conversation->authSent = true;
        } else if (verb == "MAIL") {
            conversation->step = Step::MailFrom;
        } else if (verb == "RCPT") {
            conversation->step = Step::RcptTo;
        } else if (verb == "DATA") {
            conversation->step = Step::Data;
        } else if (verb == "QUIT") {
            conversation->quitting = true;
        }
    } else if (type == CURLINFO_HEADER_IN) {
        if (conversation->step == Step::Dial) conversation->step = Step::Greeting;
        for (std::string_view rest = text; !rest.empty();) {
            size_t eol = rest.find('\n');
            std::string_view line = trimAsciiSpace(rest.substr(0, eol));
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            if (line.empty()) continue;
            if (line[0] == '4' || line[0] == '5') {
                conversation->refusal = std::string(line.substr(0, maxReplyText));
                conversation->refusalStep = conversation->step;
            }
        }
    } else if (type == CURLINFO_TEXT) {
        if (text.find("SSL connection using") != std::string_view::npos) conversation->tlsUp = true;
    }
    return 0;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    Conversation& conversation = *upload->conversation;
    if (!upload->started) {
        upload->started = true;
        conversation.step = Step::Message;
        // libcurl goes on without a login when the server offers none; the message must
        // not go out then.
        if (!conversation.authSent) {
            conversation.noAuthOffered = true;
            return CURL_READFUNC_ABORT;
        }
    }
    size_t room = size * count;
    size_t n = std::min(room, upload->text.size() - upload->sent);
    std::memcpy(buffer, upload->text.data() + upload->sent, n);
    upload->sent += n;
    // libcurl knows the size and may never ask for the end: the last bytes end the message.
    if (upload->sent == upload->text.size()) conversation.step = Step::EndOfData;
    return n;
}

struct CurlEasy {
    CURL* handle = curl_easy_init();
    curl_slist* recipients = nullptr;
    curl_slist* connectTo = nullptr;
    ~CurlEasy() {
        if (recipients) curl_slist_free_all(recipients);
        if (connectTo) curl_slist_free_all(connectTo);
        if (handle) curl_easy_cleanup(handle);
    }
};

// Failures of the TLS handshake itself, the certificate checks included (they come after
// libcurl has already reported the connection as up).
bool tlsFailure(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR ||
           code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER ||
           code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_CRL_BADFILE;
}

bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// A host name or address literal that cannot change what the URL says.
bool validHost(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    bool colon = host.find(':') != std::string_view::npos;
    return std::all_of(host.begin(), host.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || (colon && c == ':');
    });
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// "2525" -> 2525, "0465" -> 465; anything but 1 to 65535 written in decimal digits is refused.
Result<int> parsePort(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) || end != text.data() + text.size())
        return fail("parsing \"" + std::string(text) + "\": invalid syntax");
    if (ec == std::errc::result_out_of_range || value < 1 || value > 65535)
        return fail("parsing \"" + std::string(text) + "\": out of range");
    return value;
}

// The message with CR LF line ends; libcurl adds the dot-stuffing and the final dot.
std::string messageText(const std::string& to, const std::string& from, const std::string& subject,
                        const std::string& body) {
    std::string oneLineSubject = subject;
    std::replace_if(oneLineSubject.begin(), oneLineSubject.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    const std::string text = "From: " + from + "\nTo: " + to + "\nSubject: " + oneLineSubject + "\n\n" + body;
    std::string wire;
    wire.reserve(text.size() + text.size() / 32 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            wire += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            wire += "\r\n";
        } else {
            wire.push_back(c);
        }
    }
    return wire;
}

std::string stepName(Step step) {
    switch (step) {
        case Step::Dial: return "TLS dial";
        case Step::Greeting: return "SMTP client creation";
        case Step::Login: return "authentication";
        case Step::MailFrom: return "MAIL FROM";
        case Step::RcptTo: return "RCPT TO";
        case Step::Data: return "DATA";
        case Step::Message: return "message write";
        case Step::EndOfData: return "write closer close";
    }
    return "SMTP";
}

struct MailConfig {
    std::string host, port, username, password, adminEmail;
};

MailConfig readMailConfig() {
    return {mailConfigValue(configkey::mailHost), mailConfigValue(configkey::mailPort),
            mailConfigValue(configkey::mailUsername), mailConfigValue(configkey::mailPassword),
            mailConfigValue(configkey::mailAdminEmail)};
}

}  // namespace

std::string mailConfigValue(std::string_view key) {
    auto lock = lockStateShared();
    const StringTable& config = coreState().config;
    auto value = [&](std::string_view name) {
        auto it = config.find(std::string(name));
        return it == config.end() ? std::string() : it->second;
    };
    if (key == configkey::mailSenderEmail) {
        std::string recipient = value(configkey::mailSenderEmail);
        if (!recipient.empty()) return recipient;
        key = configkey::mailAdminEmail;
    }
    for (const auto& [fileKey, pageKey] : mailConfigKeys) {
        if (fileKey != key) continue;
        std::string fromPage = value(pageKey);
        return fromPage.empty() ? value(fileKey) : fromPage;
    }
    return value(key);
}

void setSmtpLimits(SmtpLimits value) { limits.set(std::move(value)); }

SmtpLimits smtpLimits() { return limits.get(); }

Result<> sendEmail(const std::string& to, const std::string& from, const std::string& subject,
                   const std::string& body) {
    const std::string prefix = std::string(caller) + ": ";
    MailConfig config = readMailConfig();
    struct Wipe {
        std::string& secret;
        ~Wipe() { OPENSSL_cleanse(secret.data(), secret.size()); }
    } wipe{config.password};

    if (config.host.empty() || config.port.empty() || config.username.empty() || config.password.empty() ||
        config.adminEmail.empty())
        return fail(prefix + "missing SMTP configuration fields");
    auto port = parsePort(config.port);
    if (!port) return fail(prefix + "invalid SMTP port: " + port.error().message);

    const bool implicitTls = *port == implicitTlsPort;
    auto failure = [&](Step step, const std::string& detail) {
        return fail(prefix + (implicitTls ? stepName(step) : std::string("SMTP SendMail")) + " error: " + detail);
    };
    // Line breaks in an address would add commands of their own to the conversation.
    if (to.empty() || hasControlCharacter(to)) return failure(Step::RcptTo, "invalid recipient address");
    if (from.empty() || hasControlCharacter(from)) return failure(Step::MailFrom, "invalid sender address");
    std::string host = config.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!validHost(host)) return failure(Step::Dial, "invalid host name " + config.host);

    initCurlOnce();
    CurlEasy curl;
    if (!curl.handle) return failure(Step::Dial, "cannot create an SMTP client handle");
    CURL* h = curl.handle;
    const SmtpLimits limitsNow = smtpLimits();
    const bool literalV6 = host.find(':') != std::string::npos;
    const std::string url = std::string(implicitTls ? "smtps://" : "smtp://") + (literalV6 ? "[" + host + "]" : host) +
                            ":" + std::to_string(*port);
    Conversation conversation;
    Upload upload{messageText(to, from, subject, body), 0, false, &conversation};
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limitsNow.connect.count()));
    const long stepSeconds = std::max<long>(1, static_cast<long>((limitsNow.step.count() + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, stepSeconds);
    // A server that stops reading the message is given up after the same time.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stepSeconds);
    if (!limitsNow.connectTo.empty()) {
        curl.connectTo = curl_slist_append(curl.connectTo, limitsNow.connectTo.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, curl.connectTo);
    }

    CurlTrust trust{settings().caFile, {}};
    if (auto applied = applyCurlTrust(h, trust); !applied) return failure(Step::Dial, applied.error().message);
    // Port 465 speaks TLS from the first byte. Elsewhere STARTTLS is required, except
    // towards this host itself, where a server without it still gets the login in clear.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(implicitTls || !isLocalHost(host) ? CURLUSESSL_ALL
                                                                                               : CURLUSESSL_TRY));
    curl_easy_setopt(h, CURLOPT_USERNAME, config.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, config.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl.recipients = curl_slist_append(curl.recipients, to.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, curl.recipients);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.text.size()));
    // The trace callback only runs in verbose mode; nothing is printed.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onTrace);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &conversation);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        Step step = conversation.step;
        if (step == Step::Dial && conversation.tlsUp && !tlsFailure(code)) step = Step::Greeting;
        std::string detail;
        if (conversation.noAuthOffered) {
            step = Step::Login;
            detail = "the server offers no authentication";
        } else if (!trust.error.empty()) {
            detail = trust.error;
        } else if (!conversation.refusal.empty() && conversation.refusalStep == conversation.step) {
            detail = conversation.refusal;
        } else {
            detail = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
        }
        Log(DEBUG, "sendEmail failed at", stepName(step), "to", config.host + ":" + config.port);
        return failure(step, detail);
    }
    Log(DEBUG, implicitTls ? "Email sent via SMTPS (SSL)" : "Email sent via SMTP (STARTTLS)");
    return {};
}
