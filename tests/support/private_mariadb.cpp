/*
 * Runs one MariaDB server for a test by way of the installed MariaDB command-line programs. The
 * constructor picks a port and fills a data directory under the temp folder; start() launches the
 * server on them and polls until a ping succeeds. stop() leaves port and directory in place, so
 * start() can follow again on the same data, and the destructor removes both server and directory.
 * A failed start, stop or query puts its reason in error_, which a later success does not clear.
 */
#include "tests/support/private_mariadb.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The data directory of a fresh install is written in a few seconds; a loaded test
// machine can take far longer.
constexpr auto installLimit = std::chrono::minutes(3);
// A client call on the local socket; a server that is still starting refuses at once.
constexpr auto clientLimit = std::chrono::seconds(30);

// The absolute path of a program: posix_spawn does not search PATH, and mariadbd
// lives in sbin, which a non-root PATH may lack.
std::string program(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string text = path;
        // The last piece has no colon after it: find() gives npos and substr() takes the rest.
        // "/usr/bin:/bin" gives "/usr/bin" and "/bin".
        for (size_t start = 0;;) {
            size_t colon = text.find(':', start);
            dirs.push_back(text.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    // These come after the PATH entries, so a program found through PATH wins.
    for (const char* extra : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) dirs.push_back(extra);
    for (const auto& dir : dirs) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    throw std::runtime_error(name + " is not installed");
}

// Falls back to "root" when the user id has no passwd entry, as can happen in a container.
std::string userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// Runs a program to its end; its exit status and output.
struct Ran {
    // An empty status compares unequal to 0, so callers testing against 0 treat it as a failure
    // too.
    std::optional<int> status;
    std::string out, err;
};

// program() throws when the tool is not installed, so start() and query() can throw as well as
// report through error_.
Ran runToEnd(const std::string& name, std::vector<std::string> args, std::chrono::milliseconds limit) {
    ChildProcess child(ChildOptions{program(name), std::move(args), {}, {}});
    Ran ran;
    ran.status = child.waitForExit(limit);
    ran.out = child.stdoutText();
    ran.err = child.stderrText();
    return ran;
}

}  // namespace

PrivateMariaDb::PrivateMariaDb() : port_(freePort()) {
    std::string pattern = (fs::temp_directory_path() / "tandrel-mariadb-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so it needs a writable buffer, which
    // then holds the path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory for MariaDB");
    dir_ = pattern;
    socket_ = dir_ + "/mysqld.sock";
    // The MariaDB programs take --no-defaults only as their first argument; it keeps the machine's
    // own option files out. The "normal" method gives root an account without a password, which
    // lets ping and query() log in with just -uroot.
    Ran installed = runToEnd("mariadb-install-db",
                             {"--no-defaults", "--user=" + userName(), "--datadir=" + dir_ + "/data",
                              "--auth-root-authentication-method=normal", "--skip-test-db"},
                             installLimit);
    if (installed.status != 0) {
        // The destructor does not run when a constructor throws, so the directory is removed here.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw std::runtime_error("mariadb-install-db failed: " + installed.out + installed.err);
    }
}

PrivateMariaDb::~PrivateMariaDb() {
    server_.reset();  // SIGKILL when it still runs: nothing of it may outlive the test
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool PrivateMariaDb::start(std::chrono::milliseconds timeout) {
    if (running()) return true;
    ChildOptions options;
    options.program = program("mariadbd");
    options.args = {"--no-defaults",
                    "--user=" + userName(),
                    "--datadir=" + dir_ + "/data",
                    "--socket=" + socket_,
                    "--port=" + std::to_string(port_),
                    "--bind-address=127.0.0.1",
                    "--skip-name-resolve",
                    "--pid-file=" + dir_ + "/mysqld.pid",
                    "--log-error=" + dir_ + "/error.log",
                    "--character-set-server=utf8mb4",
                    "--collation-server=utf8mb4_general_ci"};
    server_ = std::make_unique<ChildProcess>(options);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked in each round, so a server that dies early is reported at once and not after the
        // whole timeout.
        if (!server_->running()) {
            error_ = "mariadbd ended while starting; see " + dir_ + "/error.log";
            return false;
        }
        // The port test comes first and spares a client process while nothing listens yet.
        if (portOpen(port_) && answers()) return true;
        std::this_thread::sleep_for(200ms);
    }
    error_ = "mariadbd did not answer in time; see " + dir_ + "/error.log";
    return false;
}

bool PrivateMariaDb::stop(std::chrono::milliseconds timeout) {
    if (!running()) return true;
    ::kill(server_->pid(), SIGTERM);
    if (server_->waitForExit(timeout)) return true;
    // server_ is kept, so stop() can be called again and the destructor can still kill it.
    error_ = "mariadbd did not end after SIGTERM";
    return false;
}

bool PrivateMariaDb::running() { return server_ && server_->running(); }

bool PrivateMariaDb::answers() {
    Ran ping = runToEnd("mariadb-admin", {"--no-defaults", "--socket=" + socket_, "-uroot", "ping"}, clientLimit);
    return ping.status == 0;
}

std::optional<std::string> PrivateMariaDb::query(const std::string& sql) {
    // The statement goes as one argument, not through a shell.
    Ran ran = runToEnd("mariadb", {"--no-defaults", "-N", "-B", "--socket=" + socket_, "-uroot", "-e", sql},
                       clientLimit);
    if (ran.status != 0) {
        error_ = "mariadb client failed: " + ran.err;
        return std::nullopt;
    }
    // A statement without rows gives an empty string, which is not the same as nullopt.
    return ran.out;
}
