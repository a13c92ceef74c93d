// A MariaDB server of a test's own: a fresh data directory, its own port and socket,
// started as a child process so the test can stop it and start it again on the same
// port and data directory. Never the shared test server, which other tests use.
#pragma once

#include "tests/support/child_process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class PrivateMariaDb {
public:
    // Creates the data directory (mariadb-install-db); throws std::runtime_error when
    // that fails. The server is not started yet.
    PrivateMariaDb();
    // Kills the server if it still runs and removes the directory.
    ~PrivateMariaDb();
    PrivateMariaDb(const PrivateMariaDb&) = delete;
    PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

    // Starts the server and waits until it answers; false (with error() set) when it
    // ended or did not answer in time.
    bool start(std::chrono::milliseconds timeout = std::chrono::minutes(2));
    // Asks the server to shut down (SIGTERM) and waits until it has ended.
    bool stop(std::chrono::milliseconds timeout = std::chrono::minutes(2));
    bool running();

    int port() const { return port_; }
    // Runs SQL as root through the socket; the tab-separated rows without headers, or
    // nothing when the client failed.
    std::optional<std::string> query(const std::string& sql);
    const std::string& error() const { return error_; }

private:
    bool answers();

    std::string dir_, socket_;
    int port_;
    std::unique_ptr<ChildProcess> server_;
    std::string error_;
};
