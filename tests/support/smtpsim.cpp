/*
 * Plays the server side of SMTP on loopback from one background thread, so a test can point a mail
 * sender at it and then inspect the conversation. The constructor binds the port and starts the
 * thread; acceptLoop takes a client and hands it to converse, which reads lines through Connection
 * and picks replies from options_. Each conversation fills its own SmtpSession. sessions_ and
 * ended_ are shared with the test thread under mutex_, while stopping_ tells the loops to give up.
 */
#include "tests/support/smtpsim.h"

#include "tests/support/certs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {
// Limit for one line, not for a whole conversation: readLine starts a new deadline on each call.
constexpr auto readWait = std::chrono::seconds(20);

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string insideBrackets(const std::string& argument) {
    size_t open = argument.find('<');
    size_t close = argument.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) return argument;
    return argument.substr(open + 1, close - open - 1);
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off afterwards: "YWI="
// decodes to 3 bytes, one "=" is subtracted, and "ab" remains. Malformed input gives an empty
// string.
std::string base64Decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
    out.resize(static_cast<size_t>(n) - std::min(padding, static_cast<size_t>(n)));
    return out;
}
}  // namespace

// One client connection, plain or TLS.
struct SmtpSim::Connection {
    int fd;
    SSL* ssl = nullptr;
    // Bytes received but not yet returned. One read may bring several lines, and the rest must
    // survive until the next readLine.
    std::string pending;
    std::atomic<bool>& stopping;

    // The TLS closing message travels over fd, so the shutdown comes before the close. SSL_free
    // leaves a descriptor set with SSL_set_fd open, hence the separate close.
    ~Connection() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::close(fd);
    }
    // ssl is set before the handshake, so the destructor frees it even when the handshake fails.
    // From here on send and readLine go through TLS.
    bool startTls(SSL_CTX* context) {
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        return SSL_accept(ssl) == 1;
    }
    bool send(const std::string& line) {
        std::string bytes = line + "\r\n";
        if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
        return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // One line without its CR LF; false when the peer closed or went quiet too long.
    bool readLine(std::string& line) {
        auto deadline = std::chrono::steady_clock::now() + readWait;
        for (;;) {
            // Buffered lines come first, so a line that has already arrived is returned even after
            // the deadline or during a stop.
            size_t eol = pending.find("\r\n");
            if (eol != std::string::npos) {
                line = pending.substr(0, eol);
                pending.erase(0, eol + 2);
                return true;
            }
            if (stopping || std::chrono::steady_clock::now() > deadline) return false;
            // OpenSSL may hold decrypted bytes it has already taken off the socket. Polling would
            // not see those and would wait for data that is already here.
            if (!ssl || SSL_pending(ssl) == 0) {
                pollfd p{fd, POLLIN, 0};
                // Short slices let the loop notice stopping and the deadline while the peer is
                // silent.
                if (::poll(&p, 1, 100) <= 0) continue;
            }
            char buffer[4096];
            int n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : static_cast<int>(::read(fd, buffer, sizeof buffer));
            if (n <= 0) return false;
            pending.append(buffer, static_cast<size_t>(n));
        }
    }
};

SmtpSim::SmtpSim(SmtpSimOptions options) : options_(std::move(options)) {
    // A client that hangs up mid-reply must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const TestCertificates& certs = testCertificates();
    SSL_CTX_use_certificate_chain_file(context, certs.certificate.c_str());
    SSL_CTX_use_PrivateKey_file(context, certs.key.c_str(), SSL_FILETYPE_PEM);
    sslContext_ = context;

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    // On failure listenFd_ stays -1 and no thread starts; the destructor copes with both.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        error_ = std::string("cannot listen on port ") + std::to_string(options_.port) + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    // With port 0 the kernel picks one, so the real number is read back from the socket.
    port_ = ntohs(addr.sin_port);
    // Set before the thread starts, because acceptLoop polls it straight away.
    listenFd_ = fd;
    thread_ = std::thread([this] { acceptLoop(); });
}

SmtpSim::~SmtpSim() {
    // The order matters: the thread uses the listening socket and the TLS context, so it must have
    // ended before either is released.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

std::vector<SmtpSession> SmtpSim::sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
}

// Counts conversations since construction, not since the call: after two finished mails, waiting
// for a third takes a count of 3. It looks at ended_ because sessions_ already grows when a
// conversation begins.
bool SmtpSim::waitForSessions(size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (ended_ >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Conversations are served one at a time: the sender under test opens one at a time.
void SmtpSim::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int client = ::accept(listenFd_, nullptr, nullptr);
        if (client < 0) continue;
        // Returns with the client socket closed and the record final, so a count in ended_ means
        // that session no longer changes.
        converse(client);
        std::lock_guard lock(mutex_);
        ++ended_;
    }
}

void SmtpSim::converse(int fd) {
    size_t index;
    {
        std::lock_guard lock(mutex_);
        sessions_.emplace_back();
        index = sessions_.size() - 1;
    }
    // Every change to the record goes through here, since the test thread may be copying sessions_
    // at the same moment.
    auto record = [&](auto change) {
        std::lock_guard lock(mutex_);
        change(sessions_[index]);
    };
    // Owns the descriptor from here, so each return below closes it.
    Connection connection{fd, nullptr, {}, stopping_};
    auto* context = static_cast<SSL_CTX*>(sslContext_);
    if (options_.tls == SmtpSimOptions::Tls::Implicit && !connection.startTls(context)) return;
    if (options_.stallGreeting) {
        std::string ignored;
        // Holds the client without a greeting until it sends a line, hangs up, readWait passes or
        // the simulator stops.
        connection.readLine(ignored);
        return;
    }
    connection.send(options_.greeting.empty() ? "220 localhost ESMTP smtpsim" : options_.greeting);
    // A scripted refusal such as "554 No service" is sent and the connection then closed; a custom
    // greeting starting with 2 carries on.
    if (!options_.greeting.empty() && options_.greeting[0] != '2') return;

    auto login = [&](const std::string& encoded) {
        std::string decoded = base64Decode(encoded);
        // authorisation identity NUL user NUL password
        size_t first = decoded.find('\0');
        // For NUL "mailer" NUL "mail-pw" the separators are at 0 and 7, giving the user from 1 to
        // 6 and the password from 8. If either is missing, both strings stay empty.
        size_t second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
        std::string user = second == std::string::npos ? std::string() : decoded.substr(first + 1, second - first - 1);
        std::string password = second == std::string::npos ? std::string() : decoded.substr(second + 1);
        bool ok = user == options_.username && password == options_.password;
        bool tls = connection.ssl != nullptr;
        // Recorded before the reply goes out, so a client that has seen the answer finds the
        // record complete.
        record([&](SmtpSession& s) {
            s.tlsAtLogin = tls;
            s.loginUser = user;
            s.loginPassword = password;
            s.loggedIn = ok;
        });
        connection.send(ok ? "235 2.7.0 Authentication successful" : "535 5.7.8 Authentication credentials invalid");
    };

    std::string line;
    while (connection.readLine(line)) {
        const std::string verb = upper(line.substr(0, line.find(' ')));
        const std::string argument = line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
        // Stored before the command is judged, so refused ones appear too. Lines read inside AUTH
        // and DATA do not.
        record([&](SmtpSession& s) { s.commands.push_back(verb == "AUTH" ? "AUTH PLAIN" : line); });
        if (verb == "EHLO") {
            std::vector<std::string> lines = {"localhost"};
            // No longer offered once TLS is up, so the EHLO after the upgrade gets a shorter list.
            if (options_.tls == SmtpSimOptions::Tls::StartTls && !connection.ssl) lines.push_back("STARTTLS");
            if (options_.offerAuth) lines.push_back("AUTH PLAIN");
            lines.push_back("8BITMIME");
            // A dash marks every line but the last: "250-localhost", then finally "250 8BITMIME".
            for (size_t i = 0; i < lines.size(); ++i)
                connection.send("250" + std::string(i + 1 < lines.size() ? "-" : " ") + lines[i]);
        } else if (verb == "HELO" || verb == "RSET" || verb == "NOOP") {
            connection.send("250 OK");
        } else if (verb == "STARTTLS" && options_.tls == SmtpSimOptions::Tls::StartTls && !connection.ssl) {
            // Must go out in plain text, as the client starts its handshake after reading it.
            connection.send("220 2.0.0 Ready to start TLS");
            if (!connection.startTls(context)) return;
        } else if (verb == "AUTH" && options_.offerAuth) {
            std::string mechanism = upper(argument.substr(0, argument.find(' ')));
            if (mechanism != "PLAIN") {
                connection.send("504 5.5.4 Unrecognized authentication type");
                continue;
            }
            std::string initial = argument.find(' ') == std::string::npos ? std::string() : argument.substr(argument.find(' ') + 1);
            // PLAIN credentials may come on the AUTH line itself or, after an empty 334 prompt, on
            // the next line.
            if (initial.empty()) {
                connection.send("334 ");
                if (!connection.readLine(initial)) return;
            }
            login(initial);
        } else if (verb == "MAIL") {
            // A scripted reply skips the recording, so mailFrom stays empty; RCPT works the same
            // way.
            if (!options_.mailReply.empty()) {
                connection.send(options_.mailReply);
                continue;
            }
            record([&](SmtpSession& s) { s.mailFrom = insideBrackets(argument); });
            connection.send("250 2.1.0 Ok");
        } else if (verb == "RCPT") {
            if (!options_.rcptReply.empty()) {
                connection.send(options_.rcptReply);
                continue;
            }
            record([&](SmtpSession& s) { s.rcptTo.push_back(insideBrackets(argument)); });
            connection.send("250 2.1.5 Ok");
        } else if (verb == "DATA") {
            if (!options_.dataReply.empty()) {
                connection.send(options_.dataReply);
                continue;
            }
            connection.send("354 End data with <CR><LF>.<CR><LF>");
            std::string message, dataLine;
            for (;;) {
                // A client lost in mid-message leaves message empty and delivered false.
                if (!connection.readLine(dataLine)) return;
                // Checked before the leading dot is removed: a text line "." arrives as ".." and
                // must not end the message.
                if (dataLine == ".") break;
                if (dataLine.starts_with(".")) dataLine.erase(0, 1);
                message += dataLine + "\r\n";
            }
            bool accepted = options_.endOfDataReply.empty();
            // The text is kept even when the final reply is a refusal; delivered tells the two
            // apart.
            record([&](SmtpSession& s) {
                s.message = message;
                s.delivered = accepted;
            });
            connection.send(accepted ? "250 2.0.0 Ok: queued" : options_.endOfDataReply);
        } else if (verb == "QUIT") {
            record([](SmtpSession& s) { s.quit = true; });
            connection.send("221 2.0.0 Bye");
            return;
        } else {
            // Also reached by STARTTLS or AUTH when the options do not offer them, and by a second
            // STARTTLS.
            connection.send("502 5.5.2 Error: command not recognized");
        }
    }
}
