// Runs an outside program (the PBX's administration tools) with a time limit. The
// program and its arguments reach the kernel as a list and never pass through a shell,
// so no argument (an extension number, a name) can become a command. The program leads
// a process group of its own: a tool that hangs is ended together with everything it
// started.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

// What bounds a whole operation: a deadline and a stop request. A program still
// running when either comes is killed as if its own time limit had passed.
struct RunContext {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::stop_token stop;

    static RunContext withTimeout(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
        return RunContext{std::chrono::steady_clock::now() + timeout, std::move(stop)};
    }
    bool ended() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
};

enum class ProgramOutput {
    Inherit,  // standard output and error go to the server's own
    Collect,  // both are collected together, up to collectedOutputLimit bytes
};

// A tool that prints without end must not fill the server's memory; what goes beyond
// this is read and dropped.
inline constexpr std::size_t collectedOutputLimit = 1 << 20;

struct ProgramRun {
    std::string program;  // searched in PATH when it holds no slash
    std::vector<std::string> args;
    std::string workDir;  // empty: the server's own
    ProgramOutput output = ProgramOutput::Inherit;
    std::chrono::milliseconds timeout{0};  // zero: no limit of its own
};

struct ProgramExit {
    enum class How { Exited, Signalled, TimedOut };
    How how = How::Exited;
    int code = 0;        // the exit status, or the signal that ended it
    std::string output;  // when collected

    bool succeeded() const { return how == How::Exited && code == 0; }
    bool timedOut() const { return how == How::TimedOut; }
    // "exit status 1", "signal: killed"; empty for a success or a time-out.
    std::string failureText() const;
};

// Runs the program to its end or its time limit. An error only when it could not be
// started (the cause's text, e.g. "no such file or directory").
Result<ProgramExit> runProgram(const ProgramRun& run, const RunContext& context = {});

// A duration as the tools' messages write it: "10m0s", "1m0s", "20s", "1.5s", "300ms".
std::string durationText(std::chrono::milliseconds duration);

// The argument list in square brackets, separated by blanks: "[reload]".
std::string argumentListText(const std::vector<std::string>& args);

// The program and its arguments joined by blanks, for "Running" lines.
std::string commandLineText(const std::string& program, const std::vector<std::string>& args);
