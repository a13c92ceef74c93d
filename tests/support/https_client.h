// Small synchronous clients for tests: HTTPS requests that trust the test CA, a TLS
// connection for hand-written bytes, and a raw TCP connection.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct HttpsResult {
    int status = 0;              // 0 when the request failed before a response arrived
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;           // transport failure, empty on success

    std::string header(const std::string& lowerCaseName) const {
        auto it = headers.find(lowerCaseName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One request on a fresh connection; certificate and host name checked against the
// test CA.
HttpsResult httpsRequest(const std::string& host, unsigned short port, const std::string& method,
                         const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = {});

// The same, leaving from a given local address (e.g. "127.0.0.2", another address of
// the loopback network, to be a caller other than 127.0.0.1).
HttpsResult httpsRequestFrom(const std::string& localAddress, const std::string& host, unsigned short port,
                             const std::string& method, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             const std::string& body = {});

struct ReadOutcome {
    std::string data;    // everything received
    bool closed = false; // the peer closed (or reset) the connection before the deadline
};

// A TLS connection (test CA trusted) on which a test writes whatever bytes it likes.
class TlsTestConnection {
public:
    TlsTestConnection();
    ~TlsTestConnection();
    // Connects and completes the TLS handshake; false with error() set on failure.
    bool open(const std::string& host, unsigned short port);
    bool send(const std::string& bytes);
    // Reads until the peer closes or the wait is over.
    ReadOutcome readUntilClosed(std::chrono::milliseconds wait);
    // Reads one HTTP response (status, headers, body) from the connection.
    HttpsResult readResponse(std::chrono::milliseconds wait);
    const std::string& error() const { return error_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
};

// A plain TCP connection, for talking to the TLS port without TLS.
class TcpTestConnection {
public:
    TcpTestConnection();
    ~TcpTestConnection();
    bool open(const std::string& host, unsigned short port);
    bool send(const std::string& bytes);
    ReadOutcome readUntilClosed(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
