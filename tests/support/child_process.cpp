/*
 * Starts a program with its output streams on pipes and collects them in two strings, each filled
 * by a reader thread. The mutex guards both strings between the readers and the waiting methods.
 * The exit status is fetched once and kept, since a process can be reaped only once. The functions
 * at the end pick a port for a server to listen on and test whether one is listening.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

extern char** environ;

ChildProcess::ChildProcess(const ChildOptions& options) {
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    // Close-on-exec keeps the child from holding the write end of its own input, which would hide
    // the end of file from it. The copy made by dup2 does not inherit the flag.
    if (options.stdinPipe && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Removal comes before the additions, so a name given in both lists ends up set.
    for (const auto& name : options.unsetEnv) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into envText, which must stay unchanged until the spawn.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argText{options.program};
    argText.insert(argText.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (options.stdinPipe) posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent then closes its write ends; while they were open, the readers would never see end
    // of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (options.stdinPipe) {
        ::close(inPipe[0]);
        stdin_ = inPipe[1];
    }
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + options.program + ": " + std::strerror(rc));
    }
    // The readers start only after a successful spawn, and each closes its own descriptor when
    // done.
    outReader_ = std::thread([this, fd = outPipe[0]] { readPipe(fd, &stdout_); });
    errReader_ = std::thread([this, fd = errPipe[0]] { readPipe(fd, &stderr_); });
}

ChildProcess::~ChildProcess() {
    stop();
    if (stdin_ >= 0) ::close(stdin_);
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::readPipe(int fd, std::string* into) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        // The lock covers only the append, so a blocking read never holds up a waiting test.
        std::lock_guard lock(mutex_);
        into->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
}

// Polls every 20 ms and gives nullopt when the time runs out. The process is checked before the
// clock, so a timeout of 0 still looks once.
std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Let the readers drain what the process wrote before it ended.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status_;
}

// The condition runs with mutex_ held, so it can read the two strings directly but must not call
// stdoutText or stderrText, which take the same lock. The sleep is outside the lock to let the
// readers append.
bool ChildProcess::waitUntil(const std::function<bool()>& seen, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (seen()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    // The search covers everything collected so far, so text printed before the call counts too.
    return waitUntil([&] { return stdout_.find(text) != std::string::npos || stderr_.find(text) != std::string::npos; },
                     timeout);
}

bool ChildProcess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return stdout_.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::writeStdin(const std::string& text) {
    if (stdin_ < 0) return false;
    // A child that has ended must fail the write, not end the test.
    static const bool sigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipeIgnored;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
        // An interrupted write is repeated, and a short one goes on from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ChildProcess::stdoutText() const {
    std::lock_guard lock(mutex_);
    return stdout_;
}

std::string ChildProcess::stderrText() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

// Once the process has ended, this call also reaps it and joins the readers.
bool ChildProcess::running() { return !waitForExit(std::chrono::milliseconds(0)); }

void ChildProcess::stop() {
    // A reaped process id may be given to another process, so no signal is sent once the status is
    // known.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(10));
    }
}

namespace {

// Ports the kernel hands to outgoing connections: a port picked from this range can be
// taken by any connection the test makes (to MariaDB, to a stand-in) before the server
// binds it.
int lowestEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // This value stands if the file cannot be opened.
    int low = 32768;
    range >> low;
    return low;
}

// The port is released again before returning, so true means only that it was free a moment ago.
bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);  // servers listen on every interface
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

int kernelChosenPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose; getsockname then tells which port it took.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

int freePort() {
    // Below the ephemeral range, at random so that tests running at once rarely meet.
    constexpr int lowest = 10000;
    const int ephemeralLow = lowestEphemeralPort();
    // With fewer than 1000 ports to draw from, the kernel chooses instead. A range starting at
    // 32768 leaves 22768.
    if (ephemeralLow - lowest >= 1000) {
        static std::mutex mutex;
        static std::mt19937 random(std::random_device{}());
        // The generator is shared by all callers, and drawing from it changes its state.
        std::lock_guard lock(mutex);
        std::uniform_int_distribution<int> pick(lowest, ephemeralLow - 1);
        for (int attempt = 0; attempt < 200; ++attempt)
            if (int port = pick(random); bindable(port)) return port;
    }
    return kernelChosenPort();
}

// Makes a real connection over loopback and closes it at once, so a listening server sees a brief
// client.
bool portOpen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}
