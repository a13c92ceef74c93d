// Runs a program as a child process with its output captured, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ChildOptions {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (or replacing) the test's own environment
    std::vector<std::string> unsetEnv;       // removed from the environment
    bool stdinPipe = false;                  // standard input from writeStdin() instead of the test's own
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once the process has ended within the time-out (128 + signal when killed).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Waits until standard output or standard error contains the text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until standard output alone contains the text (a tool that announces itself
    // on both streams may finish either line first).
    bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout);
    // Writes to the child's standard input (ChildOptions::stdinPipe); false when it is closed.
    bool writeStdin(const std::string& text);
    std::string stdoutText() const;
    std::string stderrText() const;
    bool running();
    void stop();  // SIGKILL and reap
    pid_t pid() const { return pid_; }

private:
    void readPipe(int fd, std::string* into);
    // Polls `seen` under the output lock until it holds or the time-out passes.
    bool waitUntil(const std::function<bool()>& seen, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdin_ = -1;  // write end of the child's standard input, when piped
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::string stdout_, stderr_;
    std::thread outReader_, errReader_;
};

// A TCP port that was free a moment ago, outside the range the kernel hands to
// outgoing connections.
int freePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool portOpen(int port);
