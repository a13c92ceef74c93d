/*
 * Starts pbxsim as a child process and turns method calls into JSON commands for its control port.
 * The constructor reads two port numbers from the child's output and throws if they do not appear.
 * control() opens a connection for one command, reads one line back and throws unless the answer
 * has "ok" set to true, so methods without a result still report a refusal. Nothing is cached:
 * actions() asks the child anew, and actionsNamed() filters that answer.
 */
#include "tests/support/pbxsim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

std::string pbxsimBinary() {
    // The tools' build puts the executable either beside its folder or inside it.
    std::string inside = std::string(TANDREL_BINARY_DIR) + "/tools/pbxsim/pbxsim";
    // Where the executable lies beside its folder, this path does not exist and the second one is
    // returned, without a check of its own.
    if (::access(inside.c_str(), X_OK) == 0) return inside;
    return std::string(TANDREL_BINARY_DIR) + "/tools/pbxsim";
}

PbxSim::PbxSim(const std::string& confDir, const std::map<std::string, std::string>& env) {
    ChildOptions child;
    child.program = pbxsimBinary();
    child.args = {"--conf", confDir, "--port", "0", "--control-port", "0"};
    child.env = env;
    process_ = std::make_unique<ChildProcess>(child);
    // These waits accept text from either output stream, so they only show that the child is
    // talking; the loop below checks standard output alone.
    if (!process_->waitForOutput("CONTROL ", std::chrono::seconds(20)) ||
        !process_->waitForOutput("\n", std::chrono::seconds(1)))
        throw std::runtime_error("pbxsim did not start: " + process_->stderrText());
    // Both lines are printed with one flush; wait for the second line end.
    for (int i = 0; i < 100; ++i) {
        std::string out = process_->stdoutText();
        size_t p = out.find("PORT "), c = out.find("CONTROL ");
        // The line end is searched from "CONTROL " onwards, so a half-printed control port is not
        // parsed. The loop allows 100 tries of 20 ms, about two seconds.
        if (p != std::string::npos && c != std::string::npos && out.find('\n', c) != std::string::npos) {
            // std::stoi stops at the first character that is not a digit: with "PORT
            // 41000\nCONTROL 41001\n", p is 0 and c is 11, so parsing from 5 and 19 gives 41000
            // and 41001.
            port_ = std::stoi(out.substr(p + 5));
            controlPort_ = std::stoi(out.substr(c + 8));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("pbxsim printed no ports: " + process_->stdoutText());
}

PbxSim::~PbxSim() { process_->stop(); }

Json PbxSim::control(const Json& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One test covers both a failed socket() and a failed connect(); only the second leaves a
    // descriptor to close.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("pbxsim control port unreachable");
    }
    // The line end marks the end of the command, as it does for the answer. MSG_NOSIGNAL keeps a
    // connection closed by the child from ending the test with SIGPIPE.
    std::string text = encodeJson(request) + "\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    // TCP may deliver the answer in pieces, so it is collected until a line end arrives. A close
    // or an error ends the loop early, and what has come so far must then parse by itself.
    while (answer.find('\n') == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto parsed = parseJson(answer);
    if (!parsed || !parsed->value("ok", false))
        throw std::runtime_error("pbxsim control failed: " + answer);
    return *parsed;
}

namespace {
// Writes headers as an array of [name, value] pairs, not as an object, which would lose their
// order and repeated names.
Json headersJson(const AmiHeaders& headers) {
    Json out = Json::array();
    for (const auto& [n, v] : headers) out.push_back(Json::array({n, v}));
    return out;
}
}  // namespace

void PbxSim::injectEvent(const AmiHeaders& headers) { control({{"cmd", "event"}, {"headers", headersJson(headers)}}); }

void PbxSim::setChannels(const std::vector<AmiHeaders>& channels) {
    // Starts as an array so that an empty list is sent as [] and not as null.
    Json list = Json::array();
    for (const auto& c : channels) list.push_back(headersJson(c));
    control({{"cmd", "channels"}, {"channels", list}});
}

void PbxSim::setContacts(const std::string& aor, const std::string& contacts) {
    control({{"cmd", "contacts"}, {"aor", aor}, {"contacts", contacts}});
}

void PbxSim::contactStatus(const std::string& aor, const std::string& uri, const std::string& status) {
    control({{"cmd", "contact_status"}, {"aor", aor}, {"uri", uri}, {"status", status}});
}

void PbxSim::endChannel(const std::string& channel) { control({{"cmd", "end_channel"}, {"channel", channel}}); }

void PbxSim::dropConnections() { control({{"cmd", "drop"}}); }

void PbxSim::refuseConnections(std::chrono::milliseconds duration) {
    control({{"cmd", "refuse_connections"}, {"ms", duration.count()}});
}

void PbxSim::refuseAction(const std::string& action, const std::string& message) {
    control({{"cmd", "refuse_action"}, {"action", action}, {"message", message}});
}

void PbxSim::answerAction(const std::string& action, const AmiHeaders& headers, std::chrono::milliseconds delay) {
    control({{"cmd", "answer_action"}, {"action", action}, {"headers", headersJson(headers)}, {"delay_ms", delay.count()}});
}

void PbxSim::silenceAction(const std::string& action) { control({{"cmd", "silence_action"}, {"action", action}}); }

void PbxSim::setCommandFollows(bool follows) {
    control({{"cmd", "command_form"}, {"form", follows ? "follows" : "output"}});
}

std::vector<AmiHeaders> PbxSim::actions() {
    Json answer = control({{"cmd", "actions"}});
    std::vector<AmiHeaders> out;
    for (const auto& action : answer.at("actions")) {
        AmiHeaders headers;
        // Undoes headersJson(): element 0 is the name and element 1 the value, and at() throws if
        // a pair is too short.
        for (const auto& pair : action) headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        out.push_back(std::move(headers));
    }
    return out;
}

std::vector<AmiHeaders> PbxSim::actionsNamed(const std::string& action) {
    std::vector<AmiHeaders> out;
    // The loop keeps the returned list alive until it ends, so matching entries can be moved out
    // of it.
    for (auto& headers : actions()) {
        AmiMessage m{headers};
        if (equalsIgnoreCase(m.value("Action"), action)) out.push_back(std::move(headers));
    }
    return out;
}

int PbxSim::loggedInSessions() { return control({{"cmd", "sessions"}}).at("logged_in").get<int>(); }

void PbxSim::reloadPjsip() { control({{"cmd", "reload"}}); }

void PbxSim::reset() { control({{"cmd", "reset"}}); }

Json PbxSim::recordCall(const Json& call) {
    // Works on a copy because `call` is const; a "cmd" already in it is overwritten.
    Json request = call;
    request["cmd"] = "record_call";
    return control(request);
}
