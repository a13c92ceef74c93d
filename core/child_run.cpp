// Outside programs with a time limit: posix_spawnp with an argument list, a process
// group of the program's own, and a wait that kills the group when time runs out.
#include "core/child_run.h"

#include "core/files.h"
#include "core/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait looks at the clock and the stop request while nothing happens.
constexpr auto waitStep = std::chrono::milliseconds(20);
// After the program ended, how long to go on reading output that a process it left
// behind still holds open.
constexpr auto drainLimit = std::chrono::milliseconds(500);

// Closes a descriptor once.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Reads what is there; false once the writers are gone (or on an error).
bool readAvailable(int fd, std::string& into) {
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::size_t room = collectedOutputLimit - std::min(collectedOutputLimit, into.size());
            into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Waits up to `wait` for output (or, with nothing to read, just waits); false once the
// pipe has no writers left.
bool pollOutput(OwnedFd& pipe, std::string& into, std::chrono::milliseconds wait) {
    if (pipe.fd < 0) {
        std::this_thread::sleep_for(wait);
        return false;
    }
    pollfd entry{pipe.fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready > 0 && !readAvailable(pipe.fd, into)) {
        pipe.reset();
        return false;
    }
    return true;
}

ProgramExit exitOf(int status) {
    if (WIFSIGNALED(status)) return ProgramExit{ProgramExit::How::Signalled, WTERMSIG(status), {}};
    return ProgramExit{ProgramExit::How::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
}

int waitBlocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The spawn's own settings: a new process group led by the program, and the signals
// the server ignores or blocks back to their defaults (ignored ones survive exec).
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

std::string ProgramExit::failureText() const {
    switch (how) {
    case How::Exited: return code == 0 ? std::string() : "exit status " + std::to_string(code);
    case How::Signalled: {
        const char* name = ::strsignal(code);
        return "signal: " + (name ? lowerFirst(name) : std::to_string(code));
    }
    case How::TimedOut: return {};
    }
    return {};
}

Result<ProgramExit> runProgram(const ProgramRun& run, const RunContext& context) {
    if (run.program.empty()) return fail("no program named");
    bool collect = run.output == ProgramOutput::Collect;
    OwnedFd readEnd, writeEnd;
    if (collect) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoText(errno));
        readEnd.fd = fds[0];
        writeEnd.fd = fds[1];
        ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);
    }

    SpawnSetup setup;
    if (collect) {
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, STDERR_FILENO);
    }
    if (!run.workDir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, run.workDir.c_str());

    std::vector<std::string> argText{run.program};
    argText.insert(argText.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (std::string& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int started = ::posix_spawnp(&pid, run.program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    writeEnd.reset();  // the program holds its own copy; EOF comes when it (and its children) close it
    if (started != 0) return fail(errnoText(started));

    Clock::time_point begin = Clock::now();
    Clock::time_point limit = run.timeout > std::chrono::milliseconds::zero() ? begin + run.timeout : Clock::time_point::max();
    std::string output;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            ProgramExit exit = exitOf(status);
            // Whatever it wrote last; a process it left behind may keep the pipe open.
            Clock::time_point drainUntil = Clock::now() + drainLimit;
            while (readEnd.fd >= 0 && Clock::now() < drainUntil) pollOutput(readEnd, output, waitStep);
            exit.output = std::move(output);
            return exit;
        }
        if (Clock::now() >= limit || context.ended()) {
            ::kill(-pid, SIGKILL);
            waitBlocking(pid);
            ProgramExit exit{ProgramExit::How::TimedOut, SIGKILL, {}};
            if (readEnd.fd >= 0) readAvailable(readEnd.fd, output);
            exit.output = std::move(output);
            return exit;
        }
        pollOutput(readEnd, output, waitStep);
    }
}

std::string durationText(std::chrono::milliseconds duration) {
    long long ms = duration.count();
    if (ms == 0) return "0s";
    std::string sign = ms < 0 ? "-" : "";
    ms = ms < 0 ? -ms : ms;
    if (ms < 1000) return sign + std::to_string(ms) + "ms";
    long long hours = ms / 3600000, minutes = ms / 60000 % 60, seconds = ms / 1000 % 60, fraction = ms % 1000;
    std::string secondsText = std::to_string(seconds);
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, 3 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        secondsText += "." + digits;
    }
    secondsText += "s";
    if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + secondsText;
    if (minutes > 0) return sign + std::to_string(minutes) + "m" + secondsText;
    return sign + secondsText;
}

std::string argumentListText(const std::vector<std::string>& args) {
    std::string text = "[";
    for (std::size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
    return text + "]";
}

std::string commandLineText(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const std::string& arg : args) text += " " + arg;
    return text;
}
