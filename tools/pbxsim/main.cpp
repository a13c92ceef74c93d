// pbxsim: a stand-in PBX for tests. Speaks the manager interface on one port, backed by
// an Asterisk-style configuration directory, and takes steering requests (one JSON
// object per line, one JSON answer per line) on a control port.
//
//   pbxsim --conf DIR [--port N] [--control-port N]
//
// Prints "PORT <n>" and "CONTROL <n>" on standard output once both listen.
#include "core/json.h"
#include "tools/pbxsim/sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Returns a listening loopback socket, or -1 with nothing left open. Port 0 lets the kernel choose
// a free port, which boundPort then reads back.
int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Accepts AMI connections; while connections are refused the port is not listening at
// all, as when the PBX restarts.
void amiListener(pbxsim::Sim& sim, int fd, int port) {
    // fd is either a listening socket or -1, and each pass first settles which of the two it
    // should be. Closing the socket, rather than leaving connections unaccepted, makes a client's
    // connect fail at once.
    while (true) {
        if (std::chrono::steady_clock::now() < sim.refuseUntil()) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (fd < 0) {
            // Takes the same port number again after a refusal. If it cannot be had yet, the loop
            // tries again after 20 ms.
            fd = listenOn(port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
        }
        // Waits at most 50 ms instead of blocking in accept, so that a refusal set meanwhile is
        // noticed while no client connects.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        // One thread per client. Holding sim by reference works because main stays in its accept
        // loop once this listener runs, so sim outlives the detached threads.
        std::thread([&sim, client] { sim.serve(client); }).detach();
    }
}

void serveControl(pbxsim::Sim& sim, int fd) {
    std::string buffer;
    char chunk[4096];
    while (true) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        // One recv may bring half a line or several. With "A\nB" in the buffer, A is answered now
        // and B waits for its line feed.
        size_t lf;
        while ((lf = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            OrderedJson answer;
            if (auto request = parseJson(line); request && request->is_object())
                answer = sim.control(*request);
            else
                answer = OrderedJson{{"ok", false}, {"error", "not a JSON object"}};
            std::string text = encodeJsonLine(answer);
            size_t done = 0;
            // send may take only part of the answer, so the loop goes on from the bytes already
            // taken.
            while (done < text.size()) {
                ssize_t w = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string conf;
    int port = 0, controlPort = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the value after an option and moves i past it, so that the value is not read as an
        // option itself.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "pbxsim: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // std::stoi throws on text that is no number or is out of range; both land in the catch
        // below and end with status 2.
        try {
            if (arg == "--conf") conf = next();
            else if (arg == "--port") port = std::stoi(next());
            else if (arg == "--control-port") controlPort = std::stoi(next());
            else {
                std::cerr << "usage: pbxsim --conf DIR [--port N] [--control-port N]\n";
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << "pbxsim: " << arg << " needs a number\n";
            return 2;
        }
    }
    if (conf.empty()) {
        std::cerr << "usage: pbxsim --conf DIR [--port N] [--control-port N]\n";
        return 2;
    }
    // Loads the configuration before either port is announced, so a client that waits for the PORT
    // line finds the credentials in place.
    pbxsim::Sim sim(conf);
    int amiFd = listenOn(port);
    int controlFd = listenOn(controlPort);
    if (amiFd < 0 || controlFd < 0) {
        std::cerr << "pbxsim: cannot listen: " << std::strerror(errno) << "\n";
        return 1;
    }
    int amiPort = boundPort(amiFd);
    std::printf("PORT %d\nCONTROL %d\n", amiPort, boundPort(controlFd));
    // Output to a pipe is buffered in full, so without the flush a parent process would wait for
    // these lines indefinitely.
    std::fflush(stdout);
    // Passes the bound port, not the requested one: reopening with 0 after a refusal would give a
    // different number.
    std::thread(amiListener, std::ref(sim), amiFd, amiPort).detach();
    while (true) {
        int client = ::accept(controlFd, nullptr, nullptr);
        if (client < 0) continue;
        std::thread(serveControl, std::ref(sim), client).detach();
    }
}
