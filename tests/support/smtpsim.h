// An SMTP server stand-in running inside the test process: implicit TLS or STARTTLS
// with the test certificate, PLAIN login, and a record of every conversation. It speaks
// just enough SMTP for the mail sender and can be told to refuse or stall a step.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SmtpSimOptions {
    enum class Tls { Implicit, StartTls, None };
    Tls tls = Tls::StartTls;
    bool offerAuth = true;
    std::string username = "mailer";
    std::string password = "mail-pw";
    // Replies in place of the usual ones, e.g. "550 5.1.1 No such user"; empty: accept.
    std::string greeting{};   // default "220 localhost ESMTP smtpsim"
    std::string mailReply{};
    std::string rcptReply{};
    std::string dataReply{};
    std::string endOfDataReply{};
    bool stallGreeting = false;  // accept, then say nothing
    int port = 0;                // 0: a free port
};

struct SmtpSession {
    std::vector<std::string> commands;  // as received, AUTH lines replaced by "AUTH PLAIN"
    bool tlsAtLogin = false;
    std::string loginUser, loginPassword;  // decoded from AUTH PLAIN
    bool loggedIn = false;
    std::string mailFrom;                  // inside the angle brackets
    std::vector<std::string> rcptTo;
    std::string message;                   // the DATA text, dot-stuffing removed, CR LF kept
    bool delivered = false;                // the final dot was answered 250
    bool quit = false;
};

class SmtpSim {
public:
    explicit SmtpSim(SmtpSimOptions options = {});
    ~SmtpSim();
    SmtpSim(const SmtpSim&) = delete;
    SmtpSim& operator=(const SmtpSim&) = delete;

    // False when the port could not be bound (then error() says why).
    bool listening() const { return listenFd_ >= 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // Finished and running conversations, in the order they began.
    std::vector<SmtpSession> sessions();
    // Waits until `count` conversations have ended.
    bool waitForSessions(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct Connection;
    void acceptLoop();
    void converse(int fd);

    SmtpSimOptions options_;
    int listenFd_ = -1;
    int port_ = 0;
    std::string error_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<SmtpSession> sessions_;
    size_t ended_ = 0;
    std::thread thread_;
    void* sslContext_ = nullptr;
};
