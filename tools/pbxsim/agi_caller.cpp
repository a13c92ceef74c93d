/*
 * Plays the PBX's side of AGI calls: a control command makes it connect to an AGI server, send the
 * environment block and answer the commands that come back. agiCallerControl starts a detached
 * thread per call; serve reads lines there, gets each reply from answer and writes it. Hang-ups
 * from the timer or from control requests only set callerGone in the shared Call, and the serving
 * thread turns that into the HANGUP notice. Calls and contacts sit in tables under tableMutex,
 * which is never held together with a call's own mutex; keep it that way, or lock order starts to
 * matter.
 */
#include "tools/pbxsim/agi_caller.h"

#include "tools/pbxsim/sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace pbxsim {
namespace {

using Clock = std::chrono::steady_clock;

long long monotonicMicros(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Filled in before the call's thread starts and only read after that, so it needs no lock. A value
// of -1 in the last three numbers turns that behaviour off.
struct CallPlan {
    std::string agi, exten, from, fromName;
    int answerMs = 200, talkMs = 100;
    std::string dialResult = "answer";
    int hangupAfterMs = -1;
    // Counts the command that triggers it: with 2, the second command is recorded but gets no
    // reply and the connection closes. 0 closes right after the environment.
    int dropAfterCommands = -1;
    int silentAfterCommands = -1;  // from this many commands on, nothing is answered
    bool dropMidEnvironment = false;
};

// Shared by the serving thread, the hang-up timer, control requests and the table, each through a
// shared_ptr, so it outlives whichever finishes first.
struct Call {
    CallPlan plan;
    int fd = -1;
    std::mutex mutex;  // guards everything below and the writes to fd
    std::condition_variable changed;
    // Set when the caller leaves; dead follows later, once the notice is written. In between, a
    // command in progress can still give its normal reply.
    bool callerGone = false;
    bool dead = false;     // the channel is hung up (HANGUP sent)
    bool done = false;
    std::string closedBy;  // "server", "sim"
    std::vector<std::string> commands;
    std::map<std::string, std::string> variables;
    std::string hangupCause;
    long long connectedUs = 0, callerGoneUs = 0, closedUs = 0;
};

std::mutex tableMutex;
// Entries stay after a call ends, so call_state can still report how it finished.
std::map<int, std::shared_ptr<Call>> calls;
int nextId = 1;
std::map<std::string, std::string> contacts;  // AOR -> contact URI (guarded by tableMutex)

std::string contactOf(const std::string& aor) {
    std::lock_guard lock(tableMutex);
    auto it = contacts.find(aor);
    return it == contacts.end() ? std::string() : it->second;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of a signal that would end the process. Errors are not reported here; serve
// notices a lost connection when it next reads.
void writeAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// The caller's line says it is over: HANGUP once, as Asterisk does.
void sendHangupLocked(Call& c) {
    if (c.dead) return;
    c.dead = true;
    writeAll(c.fd, "HANGUP\n");
}

// Splits a command line at spaces outside double quotes, and turns \" inside quotes into a plain
// quote. For example, SET VARIABLE X "a b" gives four words. The any flag keeps an empty "" as a
// word of its own, which matters where answer counts words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, any = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        if (quoted && ch == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            word += '"';
            ++i;
        } else if (ch == '"') {
            quoted = !quoted;
            any = true;
        } else if (ch == ' ' && !quoted) {
            if (any || !word.empty()) out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += ch;
        }
    }
    if (any || !word.empty()) out.push_back(word);
    return out;
}

std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Waits up to `ms` for the caller to hang up; true when it did.
bool waitForCallerGone(Call& c, std::unique_lock<std::mutex>& lock, int ms) {
    // The lock is released while waiting, so control requests can get in. The condition is tested
    // first, so a hang-up that came earlier returns true at once.
    return c.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return c.callerGone; });
}

// EXEC Dial: answers only when the dial is over, as the PBX does.
std::string dial(Call& c, std::unique_lock<std::mutex>& lock, const std::string& args) {
    std::string target = args.substr(0, args.find(','));
    int seconds = 30;
    // Without a comma the limit stays at 30 seconds; atoi stops at the next comma, so
    // PJSIP/1002,20,tT gives 20.
    if (auto comma = args.find(','); comma != std::string::npos) seconds = std::atoi(args.c_str() + comma + 1);
    std::string exten = target.starts_with("PJSIP/") ? target.substr(6) : target;
    // Reduces the target to the AOR: PJSIP/1002/sip:1002@host becomes 1002. When several targets
    // are joined by &, only the first one counts.
    exten = exten.substr(0, exten.find_first_of("/&"));
    // contactOf takes tableMutex, so the call's mutex is let go first. A hang-up in this gap is
    // not lost, because the wait below tests callerGone.
    lock.unlock();
    bool reachable = !contactOf(exten).empty();
    lock.lock();
    if (!reachable) {
        c.variables["DIALSTATUS"] = "CHANUNAVAIL";
        return "200 result=0\n";
    }
    const CallPlan& p = c.plan;
    // The ring time is capped by the dial limit: answerMs 5000 with a limit of 2 seconds waits
    // 2000 ms and then ends as NOANSWER below.
    int ringMs = p.dialResult == "noanswer" ? seconds * 1000 : std::min(p.answerMs, seconds * 1000);
    if (waitForCallerGone(c, lock, ringMs)) {
        c.variables["DIALSTATUS"] = "CANCEL";
        return "200 result=-1\n";
    }
    if (p.dialResult == "busy") {
        c.variables["DIALSTATUS"] = "BUSY";
        return "200 result=0\n";
    }
    if (p.dialResult == "noanswer" || p.answerMs > seconds * 1000) {
        c.variables["DIALSTATUS"] = "NOANSWER";
        return "200 result=0\n";
    }
    // Set before the talk time, during which the lock is free, so call_state already shows ANSWER
    // while the parties talk.
    c.variables["DIALSTATUS"] = "ANSWER";
    waitForCallerGone(c, lock, p.talkMs);
    return "200 result=-1\n";  // either side hung up the bridge
}

// Gives the reply to one command line. The lock is held on entry and on return, but Dial and the
// contact lookup release it in between, so the call's state may have changed by then. Nothing is
// sent from here: serve writes the reply and then any HANGUP notice.
std::string answer(Call& c, std::unique_lock<std::mutex>& lock, const std::string& line) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return "510 Invalid or unknown command\n";
    std::string first = upper(w[0]);
    std::string second = w.size() > 1 ? upper(w[1]) : std::string();
    if (first == "NOOP") return "200 result=0\n";
    if (first == "ANSWER" || first == "CHANNEL") {
        if (c.dead) return "511 Command Not Permitted on a dead channel or intercept routine\n";
        return first == "ANSWER" ? "200 result=0\n" : "200 result=4\n";
    }
    if (first == "HANGUP") {
        if (c.dead) return "511 Command Not Permitted on a dead channel or intercept routine\n";
        c.hangupCause = "16";
        return "200 result=1\n";  // the HANGUP notice follows (see serve)
    }
    if (first == "SET" && second == "VARIABLE") {
        if (w.size() != 4) return "520-Invalid command syntax.  Proper usage follows:\nSets a variable to the current channel.\n520 End of proper usage.\n";
        c.variables[w[2]] = w[3];
        return "200 result=1\n";
    }
    if (first == "GET" && second == "VARIABLE" && w.size() == 3) {
        auto it = c.variables.find(w[2]);
        // An unset variable gives result 0, while one set to an empty value gives result 1 with
        // empty parentheses.
        return it == c.variables.end() ? "200 result=0\n" : "200 result=1 (" + it->second + ")\n";
    }
    if (first == "GET" && second == "FULL" && w.size() >= 4 && upper(w[2]) == "VARIABLE") {
        const std::string& expr = w[3];
        const std::string head = "${PJSIP_DIAL_CONTACTS(";
        if (expr.starts_with(head) && expr.ends_with(")}")) {
            // Cuts out what stands between the 22-character head and the closing two characters:
            // for AOR 1001 the expression has 28 characters, and 28 - 22 - 2 leaves 4.
            std::string aor = expr.substr(head.size(), expr.size() - head.size() - 2);
            lock.unlock();
            std::string uri = contactOf(aor);
            lock.lock();
            return "200 result=1 (" + (uri.empty() ? std::string() : "PJSIP/" + aor + "/" + uri) + ")\n";
        }
        return "200 result=1 ()\n";
    }
    if (first == "EXEC") {
        if (w.size() < 2) return "520-Invalid command syntax.  Proper usage follows:\nExecutes <replaceable>application</replaceable> with given <replaceable>options</replaceable>.\n520 End of proper usage.\n";
        std::string app = upper(w[1]);
        std::string args = w.size() > 2 ? w[2] : std::string();
        if (app == "RINGING") return "200 result=0\n";
        if (app == "DIAL") return c.dead ? "200 result=-1\n" : dial(c, lock, args);
        if (app == "HANGUP") {
            if (!c.dead) c.hangupCause = args.empty() ? "16" : args;
            return "200 result=-1\n";
        }
        return "200 result=-2\n";
    }
    return "510 Invalid or unknown command\n";
}

// One "name: value" line per variable, closed by the empty line that marks the end of the block.
// Adding 10000000 and dropping the first digit pads the id to seven digits: 7 becomes 0000007.
std::string environment(const CallPlan& p, int id) {
    std::string channel = "PJSIP/" + p.from + "-" + std::to_string(10000000 + id).substr(1);
    std::string text;
    auto line = [&](const char* name, const std::string& value) { text += std::string(name) + ": " + value + "\n"; };
    line("agi_network", "yes");
    line("agi_request", "agi://localhost:8181");
    line("agi_channel", channel);
    line("agi_language", "en");
    line("agi_type", "PJSIP");
    line("agi_uniqueid", "1797693884." + std::to_string(id));
    line("agi_version", "22.10.1");
    line("agi_callerid", p.from);
    line("agi_calleridname", p.fromName);
    line("agi_callingpres", "0");
    line("agi_callingani2", "0");
    line("agi_callington", "0");
    line("agi_callingtns", "0");
    line("agi_dnid", p.exten);
    line("agi_rdnis", "unknown");
    line("agi_context", "from-internal");
    line("agi_extension", p.exten);
    line("agi_priority", "1");
    line("agi_enhanced", "0.0");
    line("agi_accountcode", "");
    line("agi_threadid", "139829521884864");
    return text + "\n";
}

// Takes host:port, where the host is an IPv4 address or localhost; other names are not resolved
// and give -1. The caller owns the returned socket.
int connectTo(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    std::string host = address.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Runs once per call, on the serving thread. It takes the call's mutex itself, so the caller must
// not hold it. State is set and the socket closed under one lock, so a reader never sees a
// half-finished end.
void finishCall(Call& c, const std::string& by) {
    std::lock_guard lock(c.mutex);
    if (c.done) return;
    c.done = true;
    c.closedBy = by;
    c.closedUs = monotonicMicros(Clock::now());
    if (by == "server") {
        // Asterisk answers the server's FIN with one more HANGUP and closes.
        writeAll(c.fd, "HANGUP\n");
    }
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
    c.changed.notify_all();
}

void serve(std::shared_ptr<Call> call, int id) {
    Call& c = *call;
    const CallPlan& p = c.plan;
    std::string env = environment(p, id);
    if (p.dropMidEnvironment) {
        writeAll(c.fd, env.substr(0, env.size() / 2));
        return finishCall(c, "sim");
    }
    writeAll(c.fd, env);
    // Zero has to be handled here, because the check in the loop runs only after a command has
    // arrived.
    if (p.dropAfterCommands == 0) return finishCall(c, "sim");
    if (p.hangupAfterMs >= 0) {
        // The lambda holds its own shared_ptr, since the call may be over before the sleep ends;
        // in that case it changes nothing.
        std::thread([call] {
            std::this_thread::sleep_for(std::chrono::milliseconds(call->plan.hangupAfterMs));
            std::unique_lock lock(call->mutex);
            if (call->done || call->callerGone) return;
            call->callerGone = true;
            call->callerGoneUs = monotonicMicros(Clock::now());
            call->changed.notify_all();
            lock.unlock();
            // A Dial in progress answers first; otherwise the notice goes out at once.
        }).detach();
    }
    std::string buffer;
    char chunk[4096];
    for (;;) {
        {
            // An idle caller's hang-up is announced as soon as it happens.
            std::unique_lock lock(c.mutex);
            if (c.callerGone && !c.dead) sendHangupLocked(c);
        }
        // The 10 ms limit brings the loop back to the callerGone check above even when the server
        // sends nothing.
        pollfd pfd{c.fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10) == 0) continue;
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        // End of stream and a read error are both recorded as closed by the server.
        if (n <= 0) return finishCall(c, "server");
        buffer.append(chunk, static_cast<size_t>(n));
        size_t lf;
        // One read may hold several commands or part of one; complete lines are answered in order
        // and the rest waits in the buffer.
        while ((lf = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            std::unique_lock lock(c.mutex);
            // Recorded before it is answered, so call_state shows a Dial still in progress and
            // commands that get no reply.
            c.commands.push_back(line);
            if (p.dropAfterCommands > 0 && static_cast<int>(c.commands.size()) >= p.dropAfterCommands) {
                lock.unlock();
                return finishCall(c, "sim");
            }
            if (p.silentAfterCommands >= 0 && static_cast<int>(c.commands.size()) > p.silentAfterCommands) continue;
            bool wasDead = c.dead;
            std::string reply = answer(c, lock, line);
            writeAll(c.fd, reply);
            std::string upperLine = upper(line);
            bool hangsUp = upperLine == "HANGUP" || upperLine.starts_with("EXEC HANGUP");
            // The notice must come after the reply: a caller who leaves during Dial produces "200
            // result=-1" first and HANGUP second.
            if (!wasDead && (hangsUp || c.callerGone)) sendHangupLocked(c);
        }
    }
}

// The caller must hold c.mutex. Times are steady-clock microseconds, and 0 means the event has not
// happened.
OrderedJson state(const Call& c) {
    OrderedJson out{{"ok", true}};
    out["done"] = c.done;
    out["closed_by"] = c.closedBy;
    out["caller_gone"] = c.callerGone;
    out["hangup_cause"] = c.hangupCause;
    out["commands"] = c.commands;
    OrderedJson vars = OrderedJson::object();
    for (const auto& [k, v] : c.variables) vars[k] = v;
    out["variables"] = vars;
    out["connected_us"] = c.connectedUs;
    out["caller_gone_us"] = c.callerGoneUs;
    out["closed_us"] = c.closedUs;
    return out;
}

void contactEvent(Sim& sim, const std::string& aor, const std::string& uri, const std::string& status) {
    Json event;
    event["cmd"] = "event";
    event["headers"] = Json::array({Json::array({"Event", "ContactStatus"}), Json::array({"Privilege", "system,all"}),
                                    Json::array({"URI", uri}), Json::array({"ContactStatus", status}),
                                    Json::array({"AOR", aor}), Json::array({"EndpointName", aor}),
                                    Json::array({"RoundtripUsec", "0"})});
    sim.control(event);
}

}  // namespace

// Returns nullopt for a command that is not handled here, which differs from a handled one that
// failed and answers with ok false.
std::optional<OrderedJson> agiCallerControl(Sim& sim, const Json& request) {
    const std::string cmd = request.value("cmd", "");
    if (cmd == "call") {
        auto call = std::make_shared<Call>();
        CallPlan& p = call->plan;
        p.agi = request.at("agi").get<std::string>();
        p.exten = request.at("exten").get<std::string>();
        p.from = request.value("from", "1001");
        p.fromName = request.value("from_name", "Alice");
        p.answerMs = request.value("answer_ms", p.answerMs);
        p.talkMs = request.value("talk_ms", p.talkMs);
        p.dialResult = request.value("dial_result", p.dialResult);
        p.hangupAfterMs = request.value("hangup_after_ms", -1);
        p.dropAfterCommands = request.value("drop_after_commands", -1);
        p.silentAfterCommands = request.value("silent_after_commands", -1);
        p.dropMidEnvironment = request.value("drop_mid_environment", false);
        // Connecting before an id is assigned lets a failure go straight into the answer and
        // leaves no entry in the table.
        call->fd = connectTo(p.agi);
        if (call->fd < 0) return OrderedJson{{"ok", false}, {"error", "cannot connect to " + p.agi}};
        call->connectedUs = monotonicMicros(Clock::now());
        int id;
        {
            std::lock_guard lock(tableMutex);
            id = nextId++;
            calls[id] = call;
        }
        std::thread(serve, call, id).detach();
        return OrderedJson{{"ok", true}, {"id", id}};
    }
    if (cmd == "call_state" || cmd == "caller_hangup") {
        std::shared_ptr<Call> call;
        {
            std::lock_guard lock(tableMutex);
            auto it = calls.find(request.at("id").get<int>());
            if (it == calls.end()) return OrderedJson{{"ok", false}, {"error", "no such call"}};
            call = it->second;
        }
        std::lock_guard lock(call->mutex);
        // Only the first hang-up counts, so its time is kept. The state returned may precede the
        // HANGUP notice, which the serving thread sends.
        if (cmd == "caller_hangup" && !call->callerGone && !call->done) {
            call->callerGone = true;
            call->callerGoneUs = monotonicMicros(Clock::now());
            call->changed.notify_all();
        }
        return state(*call);
    }
    if (cmd == "register_contact" || cmd == "unregister_contact") {
        std::string aor = request.at("aor").get<std::string>();
        std::string uri = request.value("uri", "sip:" + aor + "@127.0.0.1:5060");
        bool add = cmd == "register_contact";
        {
            std::lock_guard lock(tableMutex);
            // The table changes before the simulator announces it, so a server that reacts to the
            // event by asking for the contact gets the new answer.
            if (add) contacts[aor] = uri;
            else contacts.erase(aor);
        }
        Json set;
        set["cmd"] = "contacts";
        set["aor"] = aor;
        set["contacts"] = add ? aor + "/" + uri : "";
        sim.control(set);
        contactEvent(sim, aor, uri, add ? "NonQualified" : "Removed");
        return OrderedJson{{"ok", true}};
    }
    return std::nullopt;
}

}  // namespace pbxsim
