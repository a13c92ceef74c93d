// The PBX stand-in's control port as the benchmarks use it: one JSON request per line,
// one answer per line; an injected CoreShowChannel event reaches every app at once,
// a placed call runs the FastAGI dialplan line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class PbxsimControl {
public:
    explicit PbxsimControl(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("pbxsim control port");
            std::exit(1);
        }
    }
    ~PbxsimControl() { ::close(fd_); }
    PbxsimControl(const PbxsimControl&) = delete;
    PbxsimControl& operator=(const PbxsimControl&) = delete;

    // Injects one CoreShowChannel event for `channel` and waits for pbxsim's answer.
    void injectChannel(const std::string& channel) {
        ask(R"({"cmd":"event","headers":[["Event","CoreShowChannel"],["Channel",")" + channel +
            R"("],["ChannelState","6"],["ChannelStateDesc","Up"],["CallerIDNum","1001"],)"
            R"(["Exten","1002"],["Context","from-internal"],["Application","Dial"]]})");
    }

    // Sends one request (a JSON object's text) and gives pbxsim's answer line.
    std::string ask(const std::string& request) {
        std::string line = request + "\n";
        ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
        std::string answer;
        char c;
        while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') answer += c;
        return answer;
    }

private:
    int fd_ = -1;
};
