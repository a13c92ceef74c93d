// pbxsim: AMI sessions answering the way the real PBX does.
#include "tools/pbxsim/sim.h"

#include "tools/pbxsim/agi_caller.h"
#include "tools/pbxsim/calls.h"
#include "tools/pbxsim/cli.h"
#include "tools/pbxsim/conf.h"
#include "core/text.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace pbxsim {
namespace {

// Strips spaces and tabs at both ends and nothing else; a text made only of blanks becomes empty.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// The empty string is not a number here, and a sign is no digit: "10" passes, "-1" and "" do not.
bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds an answer with Response first, then the request's ActionID, then the rest in the given
// order. A request without an ActionID gets an answer without one.
std::string reply(const std::string& id, const std::string& response, const AmiHeaders& rest = {}) {
    AmiMessage m;
    m.add("Response", response);
    if (!id.empty()) m.add("ActionID", id);
    for (const auto& h : rest) m.headers.push_back(h);
    return m.serialize();
}

std::string error(const std::string& id, const std::string& message) { return reply(id, "Error", {{"Message", message}}); }

// Seconds and microseconds since the epoch. The zero padding keeps the fraction six digits wide:
// 1700000000000005 microseconds give "1700000000.000005", which without it would end in ".5".
std::string timestamp() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
    return buf;
}

std::string eventText(const AmiHeaders& headers) {
    AmiMessage m;
    m.headers = headers;
    return m.serialize();
}

// Reads [[name, value], ...]. A pair that is too short or holds something other than strings
// throws, and control turns that into an error answer.
AmiHeaders headersFromJson(const Json& list) {
    AmiHeaders out;
    for (const auto& pair : list) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    return out;
}

// Writes pairs instead of a JSON object because header names may repeat and their order matters.
OrderedJson headersToJson(const AmiHeaders& headers) {
    OrderedJson out = OrderedJson::array();
    for (const auto& [n, v] : headers) out.push_back(OrderedJson::array({n, v}));
    return out;
}

// The first Channel header, whatever its case, is what identifies an entry of channels_ throughout
// this class. An entry without one yields "".
std::string channelName(const AmiHeaders& channel) {
    for (const auto& [n, v] : channel)
        if (equalsIgnoreCase(n, "Channel")) return v;
    return "";
}

}  // namespace

// The login is read here, whereas the control commands reload and reset refresh just the PJSIP
// objects. A later edit of manager.conf therefore does not change the accepted user through them.
Sim::Sim(std::string confDir) : confDir_(std::move(confDir)) {
    loadManagerConf();
    refreshLiveAors();
}

// Takes the first section outside general that has a secret as the one accepted user. If the file
// does not load or has no such section, user_ stays empty and handle refuses each login.
void Sim::loadManagerConf() {
    auto conf = loadConf(confDir_, "manager.conf");
    if (!conf) return;
    auto sections = resolveConf(*conf);
    if (!sections) return;
    for (const auto& s : *sections) {
        if (s.name == "general") continue;
        for (const auto& v : s.vars)
            if (v.name == "secret") {
                user_ = s.name;
                secret_ = v.value;
                return;
            }
    }
}

// What PJSIP has loaded: the AORs of pjsip.conf and its includes, or of every
// pjsip*.conf file when there is no pjsip.conf. Changes reach it only at a reload.
void Sim::refreshLiveAors() {
    std::vector<std::string> files;
    if (std::filesystem::exists(confDir_ + "/pjsip.conf")) {
        files.push_back("pjsip.conf");
    } else {
        // With the error code, a directory that cannot be opened gives an empty listing instead of
        // an exception.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(confDir_, ec)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with("pjsip") && name.ends_with(".conf")) files.push_back(name);
        }
        // Directory order is unspecified; sorting keeps the order of the listings the same from
        // run to run.
        std::sort(files.begin(), files.end());
    }
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> aors, objects;
    for (const auto& file : files) {
        auto conf = loadConf(confDir_, file);
        // A file that cannot be loaded or resolved is left out, and the objects of the other files
        // still count.
        if (!conf) continue;
        auto sections = resolveConf(*conf);
        if (!sections) continue;
        for (const auto& s : *sections) {
            // Templates are not objects themselves; their settings have already reached the
            // sections that inherit from them in resolveConf.
            if (s.isTemplate) continue;
            std::map<std::string, std::string> vars;
            for (const auto& v : s.vars) vars[v.name] = v.value;  // later settings win
            // An AOR goes into both lists. It is copied here first because the next line moves
            // vars away.
            if (vars["type"] == "aor") aors.emplace_back(s.name, vars);
            objects.emplace_back(s.name, std::move(vars));
        }
    }
    // Files are read before the lock is taken, so sessions are not held up by disk work. Both
    // lists change under the same lock, so a reader never sees AORs from one load beside objects
    // from another.
    std::lock_guard lock(mutex_);
    liveAors_ = std::move(aors);
    liveObjects_ = std::move(objects);
}

// Locked because the listener thread polls this while a control thread may be setting it.
std::chrono::steady_clock::time_point Sim::refuseUntil() const {
    std::lock_guard lock(mutex_);
    return refuseUntil_;
}

// Writes one text as a whole. The session's own mutex keeps an event broadcast by another thread
// from landing in the middle of an answer. A failed write ends quietly; closing the connection is
// left to serve.
void Sim::send(const std::shared_ptr<Session>& session, const std::string& bytes) {
    std::lock_guard lock(session->writeMutex);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(session->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Picks the receivers under mutex_ but writes after releasing it, so a slow client does not block
// the shared state. The shared pointers keep a Session alive even if serve removes it meanwhile.
// Callers must not hold mutex_, which is taken again here.
void Sim::broadcastEvent(const AmiHeaders& headers) {
    std::vector<std::shared_ptr<Session>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [fd, s] : sessions_)
            if (s->loggedIn && s->eventsOn) targets.push_back(s);
    }
    std::string text = eventText(headers);
    for (const auto& s : targets) send(s, text);
}

// Shuts the sockets down without closing them. That wakes the recv in serve, which then removes
// and closes its own descriptor, so each descriptor keeps a single owner. Since serve erases the
// entry before closing, the descriptors found here under the lock are still open.
void Sim::dropAll() {
    std::lock_guard lock(mutex_);
    for (const auto& [fd, s] : sessions_) ::shutdown(fd, SHUT_RDWR);
}

// Runs one connection from greeting to close on the caller's thread and owns fd for that time.
// Bytes go into the parser, and each complete message goes to handle before the next is taken, so
// answers to one client keep the order of its requests.
void Sim::serve(int fd) {
    auto session = std::make_shared<Session>();
    session->fd = fd;
    {
        std::lock_guard lock(mutex_);
        sessions_[fd] = session;
    }
    send(session, "Asterisk Call Manager/11.0.0\r\n");
    AmiParser parser(false, AmiParserOptions{.stripAllLeadingBlanks = true});
    char buf[8192];
    bool open = true;
    while (open) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // A chunk the parser rejects ends the connection.
        if (!parser.feed(std::string_view(buf, static_cast<size_t>(n)))) break;
        while (auto message = parser.next()) {
            handle(session, *message);
            std::string action = lowerAscii(message->value("Action"));
            bool loggedIn;
            {
                // handle returns nothing, so the outcome of a login is read from the session. A
                // second login on an authenticated session finds the flag still set and keeps the
                // connection.
                std::lock_guard lock(mutex_);
                loggedIn = session->loggedIn;
            }
            // The PBX hangs up after Logoff and after a refused Login.
            if (action == "logoff" || (action == "login" && !loggedIn)) {
                // Leaves both loops, so messages already received behind this one are not handled.
                open = false;
                break;
            }
        }
    }
    {
        // The entry must go before the close. Once closed, the descriptor number can be given to a
        // new connection, whose own entry this erase would then remove.
        std::lock_guard lock(mutex_);
        sessions_.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Answers one request. The steering set through control comes first and in a fixed order: silence,
// then a canned answer, then a refusal. It is checked before the login test, so it works on Login
// itself and on clients that have not logged in. After that come the actions open to anyone, the
// login gate and the remaining actions.
void Sim::handle(const std::shared_ptr<Session>& session, const AmiMessage& message) {
    std::string id = message.value("ActionID");
    std::string action = message.value("Action");
    std::string name = lowerAscii(trim(action));
    std::string refusal;
    bool silent, loggedIn;
    std::optional<Canned> canned;
    {
        // Copies what is needed in one go, since the code below sleeps and sends and must not hold
        // the lock meanwhile. The request is recorded before anything is decided, so silenced and
        // refused actions show up in the control command actions too.
        std::lock_guard lock(mutex_);
        actions_.push_back(message.headers);
        silent = silent_.count(name) > 0;
        if (auto it = canned_.find(name); it != canned_.end()) canned = it->second;
        if (auto it = refused_.find(name); it != refused_.end()) refusal = it->second;
        loggedIn = session->loggedIn;
    }
    if (silent) return;
    if (canned) {
        // The delay holds up just this session's thread; other clients are still served.
        std::this_thread::sleep_for(std::chrono::milliseconds(canned->delayMs));
        AmiMessage answer{canned->headers};
        AmiHeaders rest;
        // Response is taken out because reply writes it first itself, together with the ActionID
        // of the actual request. A canned answer to Login does not set loggedIn, so serve hangs up
        // after it even if it says Success.
        for (const auto& header : canned->headers)
            if (!equalsIgnoreCase(header.first, "Response")) rest.push_back(header);
        send(session, reply(id, answer.value("Response"), rest));
        return;
    }
    // An empty text means that no refusal is set for this action.
    if (!refusal.empty()) {
        send(session, error(id, refusal));
        return;
    }
    if (name.empty()) {
        send(session, error(id, "Missing action in request"));
        return;
    }
    // Answered before the login gate, so a client may log off without having logged in. serve
    // closes the connection afterwards.
    if (name == "logoff") {
        send(session, reply(id, "Goodbye", {{"Message", "Thanks for all the fish."}}));
        return;
    }
    if (name == "login") {
        if (loggedIn) {
            send(session, reply(id, "Success", {{"Message", "Already authenticated"}}));
            return;
        }
        // An empty user_ has to be tested by itself: without that, a request with neither Username
        // nor Secret would match the two empty members. The one-second pause comes before the
        // answer, so a client's login timeout must allow for it.
        if (user_.empty() || message.value("Username") != user_ || message.value("Secret") != secret_) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            send(session, error(id, "Authentication failed"));
            return;
        }
        std::string events = lowerAscii(trim(message.value("Events")));
        // Events are on unless the client says off or no; a missing header leaves them on.
        bool eventsOn = !(events == "off" || events == "no");
        {
            // Both flags change under one lock, so broadcastEvent cannot see a logged-in session
            // with an outdated event choice.
            std::lock_guard lock(mutex_);
            session->loggedIn = true;
            session->eventsOn = eventsOn;
        }
        send(session, reply(id, "Success", {{"Message", "Authentication accepted"}}));
        // These two events go to the new session alone, after its answer, and are skipped for a
        // client that asked for no events.
        if (eventsOn) {
            send(session, eventText({{"Event", "FullyBooted"}, {"Privilege", "system,all"}, {"Uptime", "10"},
                                     {"LastReload", "10"}, {"Status", "Fully Booted"}}));
            // The security event a user with read=all receives (login-good.txt).
            send(session, eventText({{"Event", "SuccessfulAuth"}, {"Privilege", "security,all"},
                                     {"EventTV", "2026-12-15T04:32:09.125+0000"}, {"Severity", "Informational"},
                                     {"Service", "AMI"}, {"EventVersion", "1"}, {"AccountID", user_},
                                     {"SessionID", "0x7f0f8c001d40"}, {"LocalAddress", "IPV4/TCP/127.0.0.1/5038"},
                                     {"RemoteAddress", "IPV4/TCP/127.0.0.1/34706"}, {"UsingPassword", "0"},
                                     {"SessionTV", "2026-12-15T04:32:09.125+0000"}}));
        }
        return;
    }
    // The gate for everything below. Challenge alone gets past it without a login.
    if (!loggedIn && name != "challenge") {
        send(session, error(id, "Permission denied"));
        return;
    }

    if (name == "ping") {
        send(session, reply(id, "Success", {{"Ping", "Pong"}, {"Timestamp", timestamp()}}));
    } else if (name == "events") {
        if (!message.has("EventMask") || trim(message.value("EventMask")).empty()) {
            send(session, error(id, "Invalid event mask"));
            return;
        }
        std::string mask = lowerAscii(trim(message.value("EventMask")));
        // A list turns events on if it names system or call anywhere: "system,log" gives On, "log"
        // gives Off. There is no filtering by class; a session gets all broadcast events or none.
        bool on = mask == "on" || mask == "yes" || mask == "true" || mask.find("system") != std::string::npos ||
                  mask.find("call") != std::string::npos || mask == "all";
        {
            std::lock_guard lock(mutex_);
            session->eventsOn = on;
        }
        send(session, reply(id, "Success", {{"Events", on ? "On" : "Off"}}));
    } else if (name == "getconfigjson") {
        // Goes to the configuration directory on each request, so an edit made by Updateconfig is
        // visible here without a reload.
        auto json = getConfigJson(confDir_, message.value("Filename"), message.value("Category"), message.value("Filter"));
        send(session, json ? reply(id, "Success", {{"JSON", *json}}) : error(id, json.error().message));
    } else if (name == "updateconfig") {
        // Passes the whole header list because the numbered edits depend on it. The live PJSIP
        // objects stay as they were, so the listings show an edited AOR only after a reload.
        auto updated = updateConfig(confDir_, message.headers);
        send(session, updated ? reply(id, "Success") : error(id, updated.error().message));
    } else if (name == "command") {
        std::string command = trim(message.value("Command"));
        if (command.empty()) {
            send(session, error(id, "No command provided"));
            return;
        }
        std::vector<std::string> output;
        // Stays empty for commands that reload no module. When set, it decides two later steps:
        // whether the live objects are read again and which Reload event goes out.
        std::optional<std::pair<std::string, std::string>> reload;  // module, status
        bool ok = true;
        // The lower-case copy is for matching; names are cut from command itself so that the
        // output repeats them as typed.
        std::string lowered = lowerAscii(command);
        if (lowered == "module reload" || lowered == "core reload") {
            output = {""};
            reload = std::pair{"All", "0"};
        } else if (lowered.starts_with("module reload ")) {
            // "module reload " is 14 characters long, so the rest is the module name.
            std::string module = trim(command.substr(14));
            if (module == "chan_pjsip.so") {
                output = {"The module '" + module + "' does not support reloads"};
                reload = std::pair{module, "6"};
            } else if (module.ends_with(".so") && (module.starts_with("res_") || module.starts_with("app_") ||
                                                   module.starts_with("pbx_") || module.starts_with("chan_"))) {
                // Accepted by the form of the name alone, prefix and ".so"; no list of modules is
                // kept.
                output = {"Module '" + module + "' reloaded successfully."};
                reload = std::pair{module, "0"};
            } else {
                output = {"No such module '" + module + "'"};
                reload = std::pair{module, "2"};
            }
        } else if (lowered == "dialplan reload") {
            // Leaves reload unset, so neither a refresh nor a Reload event follows.
            output = {"Dialplan reloaded."};
        } else if (lowered == "core show version") {
            output = {"Asterisk 22.10.1 built by root @ vm on a x86_64 running Linux on 2026-12-15 04:12:43 UTC"};
        } else if (lowered == "pjsip show aors") {
            output = aorListing();
        } else if (lowered == "pjsip show endpoints") {
            output = endpointListingNow();
        } else if (lowered.starts_with("pjsip show endpoint ")) {
            // Only the answer for an unknown endpoint is recorded (command-misc.txt).
            output = {"Unable to find object " + trim(command.substr(20)) + ".", ""};
        } else {
            // Shows only in the Output form below, as Response: Error. The Follows form has the
            // same first line for known and unknown commands.
            ok = false;
            output = {noSuchCommand(command)};
        }
        // Refreshes before the answer is sent, so a client that lists AORs right after the reply
        // sees the new state. "module reload res_pjsip.so" refreshes; "module reload app_queue.so"
        // only raises the event, and chan_pjsip.so fails on its status 6.
        if (reload && (reload->first == "All" || reload->first.starts_with("res_pjsip")) && reload->second == "0")
            refreshLiveAors();
        bool follows;
        {
            std::lock_guard lock(mutex_);
            follows = commandFollows_;
        }
        if (follows) {
            // In this form output lines are raw text ending in a bare line feed, and the reader
            // has to look for the END COMMAND line. It is built by hand because the lines are not
            // headers.
            std::string text = "Response: Follows\r\nPrivilege: Command\r\n";
            if (!id.empty()) text += "ActionID: " + id + "\r\n";
            for (const auto& line : output) text += line + "\n";
            text += "--END COMMAND--\r\n\r\n";
            send(session, text);
        } else {
            AmiHeaders rest{{"Message", "Command output follows"}};
            // One Output header per line, so empty lines of the output survive as empty headers.
            for (const auto& line : output) rest.emplace_back("Output", line);
            send(session, reply(id, ok ? "Success" : "Error", rest));
        }
        // Sent after the answer, to each session with events on, which includes the one that asked
        // if it has them on.
        if (reload)
            broadcastEvent({{"Event", "Reload"}, {"Privilege", "system,all"}, {"Module", reload->first},
                            {"Status", reload->second}});
    } else if (name == "pjsipshowaors") {
        std::vector<std::pair<std::string, std::map<std::string, std::string>>> aors;
        std::map<std::string, std::string> contacts;
        {
            // Works on copies, so the long text below is built without holding the lock.
            std::lock_guard lock(mutex_);
            aors = liveAors_;
            contacts = contacts_;
        }
        if (aors.empty()) {
            send(session, error(id, "No AORs found\n"));
            return;
        }
        std::string text = reply(id, "Success", {{"EventList", "start"}, {"Message", "A listing of AORs follows, presented as AorList events"}});
        for (auto& [aor, vars] : aors) {
            // Checks for the key first, so a missing setting gives the fallback. An AOR that sets
            // only max_contacts=5 reports MaxContacts 5 and DefaultExpiration 3600.
            auto get = [&](const char* key, const char* fallback) { return vars.count(key) ? vars[key] : std::string(fallback); };
            AmiHeaders h{{"Event", "AorList"}};
            // Each event repeats the ActionID, which lets the client tell this listing from other
            // events on the same connection.
            if (!id.empty()) h.emplace_back("ActionID", id);
            // Values with a get call follow the loaded configuration; the literal ones are the
            // same for each AOR, whatever its section says.
            AmiHeaders rest{{"ObjectType", "aor"},
                            {"ObjectName", aor},
                            {"MinimumExpiration", get("minimum_expiration", "60")},
                            {"DefaultExpiration", get("default_expiration", "3600")},
                            {"QualifyTimeout", "3.000000"},
                            {"Qualify2xxOnly", "false"},
                            {"Mailboxes", get("mailboxes", "")},
                            {"SupportPath", "false"},
                            {"RemoveUnavailable", "false"},
                            {"VoicemailExtension", ""},
                            {"MaxContacts", get("max_contacts", "1")},
                            {"AuthenticateQualify", "false"},
                            {"Contacts", contacts.count(aor) ? contacts[aor] : ""},
                            {"MaximumExpiration", get("maximum_expiration", "7200")},
                            {"QualifyFrequency", get("qualify_frequency", "0")},
                            {"RemoveExisting", get("remove_existing", "no") == "yes" ? "true" : "false"},
                            {"OutboundProxy", ""}};
            h.insert(h.end(), rest.begin(), rest.end());
            text += eventText(h);
        }
        AmiHeaders done{{"Event", "AorListComplete"}};
        if (!id.empty()) done.emplace_back("ActionID", id);
        done.emplace_back("EventList", "Complete");
        done.emplace_back("ListItems", std::to_string(aors.size()));
        // Answer, entries and closing event leave in a single send, so no broadcast event can fall
        // between them.
        send(session, text + eventText(done));
    } else if (name == "pjsipunregister") {
        // No registrations are kept, so a request for a particular one fails, and "*all" succeeds
        // without changing anything.
        if (!message.has("Registration") || message.value("Registration").empty())
            send(session, error(id, "Registration parameter missing."));
        else if (message.value("Registration") == "*all")
            send(session, reply(id, "Success", {{"Message", "Unregistrations queued."}}));
        else
            send(session, error(id, "Unable to retrieve registration entry\n"));
    } else if (name == "coreshowchannels") {
        std::vector<AmiHeaders> channels;
        {
            std::lock_guard lock(mutex_);
            // The list holds what the control command channels set, plus originated channels,
            // minus those ended since.
            channels = channels_;
        }
        std::string text = reply(id, "Success", {{"EventList", "start"}, {"Message", "Channels will follow"}});
        for (const auto& channel : channels) {
            AmiHeaders h{{"Event", "CoreShowChannel"}};
            if (!id.empty()) h.emplace_back("ActionID", id);
            // Drops these two from the stored headers because h already starts with its own;
            // otherwise a recorded channel event would bring a second Event or a foreign ActionID.
            for (const auto& header : channel)
                if (!equalsIgnoreCase(header.first, "Event") && !equalsIgnoreCase(header.first, "ActionID")) h.push_back(header);
            text += eventText(h);
        }
        AmiHeaders done{{"Event", "CoreShowChannelsComplete"}};
        if (!id.empty()) done.emplace_back("ActionID", id);
        done.emplace_back("EventList", "Complete");
        done.emplace_back("ListItems", std::to_string(channels.size()));
        send(session, text + eventText(done));
    } else if (name == "originate") {
        std::string channel = message.value("Channel");
        if (channel.empty()) return send(session, error(id, "Channel not specified"));
        // A Local channel comes up at once and runs its application (channel-actions-live.txt).
        AmiHeaders live{{"Channel", channel + "-" + nextChannelId() + ";1"}, {"ChannelState", "6"},
                        {"ChannelStateDesc", "Up"}, {"Exten", message.value("Exten")},
                        {"Application", message.value("Application")}, {"Uniqueid", timestamp()}};
        {
            std::lock_guard lock(mutex_);
            // The channel then counts as live for the channel actions below until it is hung up,
            // or the list is replaced or reset.
            channels_.push_back(std::move(live));
        }
        send(session, reply(id, "Success", {{"Message", "Originate successfully queued"}}));
    } else if (name == "park" || name == "atxfer" || name == "muteaudio" || name == "redirect" || name == "hangup") {
        // Locks for the length of one lookup, so the channel may be gone by the time it is used.
        // endChannel copes with that by doing nothing.
        auto live = [&](const std::string& channel) {
            std::lock_guard lock(mutex_);
            return std::any_of(channels_.begin(), channels_.end(),
                               [&](const AmiHeaders& c) { return channelName(c) == channel; });
        };
        std::string channel = message.value("Channel");
        if (name == "park") {
            if (channel.empty()) return send(session, error(id, "Channel not specified"));
            // Timeout may be left out, but once present it must be digits; a present and empty one
            // is refused.
            if (message.has("Timeout") && !allDigits(message.value("Timeout")))
                return send(session, error(id, "Invalid Timeout value."));
            if (!live(channel)) return send(session, error(id, "Channel does not exist: " + channel));
            // The answer goes out before endChannel, so the requester sees Success ahead of the
            // SoftHangupRequest event. The parked channel itself stays in the list.
            send(session, reply(id, "Success", {{"Message", "Park successful\n"}}));
            // The other party of the bridge leaves it: hung up at once without
            // TimeoutChannel, after hearing the space with it.
            if (auto parker = bridgedWith(channel)) endChannel(*parker);
        } else if (name == "atxfer") {
            if (channel.empty()) return send(session, error(id, "No channel specified"));
            if (message.value("Exten").empty()) return send(session, error(id, "No extension specified"));
            if (!live(channel)) return send(session, error(id, "Channel specified does not exist"));
            // Only acknowledged: channels_ is unchanged and no event follows.
            send(session, reply(id, "Success", {{"Message", "Atxfer successfully queued"}}));
        } else if (name == "muteaudio") {
            if (channel.empty()) return send(session, error(id, "Channel not specified"));
            if (message.value("State").empty()) return send(session, error(id, "State not specified"));
            std::string direction = message.value("Direction");
            if (direction.empty()) return send(session, error(id, "Direction not specified"));
            if (!live(channel)) return send(session, error(id, "No such channel"));
            // Tested after the channel lookup, so a bad direction on an unknown channel reports
            // the channel.
            if (direction != "in" && direction != "out" && direction != "all")
                return send(session, error(id, "Failed to mute/unmute stream"));
            send(session, reply(id, "Success"));
        } else if (name == "redirect") {
            if (channel.empty()) return send(session, error(id, "Channel not specified"));
            if (message.value("Context").empty()) return send(session, error(id, "Context not specified"));
            if (message.value("Exten").empty()) return send(session, error(id, "Exten not specified"));
            if (message.value("Priority").empty()) return send(session, error(id, "Priority not specified"));
            if (!allDigits(message.value("Priority"))) return send(session, error(id, "Priority is invalid"));
            std::string extra = message.value("ExtraChannel");
            // The extra extension and priority are required only when both ExtraChannel and
            // ExtraContext are given. An ExtraChannel alone passes here, but must still exist
            // below.
            if (!extra.empty() && !message.value("ExtraContext").empty()) {
                if (message.value("ExtraExten").empty()) return send(session, error(id, "ExtraExten not specified"));
                if (message.value("ExtraPriority").empty()) return send(session, error(id, "ExtraPriority not specified"));
                if (!allDigits(message.value("ExtraPriority"))) return send(session, error(id, "ExtraPriority is invalid"));
            }
            if (!live(channel)) return send(session, error(id, "Channel does not exist: " + channel));
            if (!extra.empty() && !live(extra)) return send(session, error(id, "ExtraChannel does not exist: " + extra));
            send(session, reply(id, "Success", {{"Message", extra.empty() ? "Redirect successful" : "Dual Redirect successful"}}));
        } else {  // hangup
            if (channel.empty()) return send(session, error(id, "No channel specified"));
            if (!live(channel)) return send(session, error(id, "No such channel"));
            // Success first, then the event, the same order as for Park.
            send(session, reply(id, "Success", {{"Message", "Channel Hungup"}}));
            endChannel(channel);
        }
    } else {
        // Repeats the action as the client sent it, not the trimmed lower-case name.
        send(session, error(id, "Invalid/unknown command: " + action + ". Use Action: ListCommands to show available commands."));
    }
}

// Each call takes the next number under the lock, so parallel originates get different names. The
// number is written as eight hex digits: 26 gives "0000001a".
std::string Sim::nextChannelId() {
    std::lock_guard lock(mutex_);
    char text[16];
    std::snprintf(text, sizeof text, "%08x", nextChannel_++);
    return text;
}

// Finds the BridgeId of the named channel, then the first other channel with the same one. Nothing
// is returned for an unknown channel or one alone in its bridge. The early return on an empty id
// matters: two channels without a BridgeId would otherwise count as bridged with each other.
std::optional<std::string> Sim::bridgedWith(const std::string& channel) {
    std::lock_guard lock(mutex_);
    std::string bridge;
    for (const AmiHeaders& c : channels_)
        if (channelName(c) == channel) bridge = AmiMessage{c}.value("BridgeId");
    if (bridge.empty()) return std::nullopt;
    for (const AmiHeaders& c : channels_)
        if (channelName(c) != channel && AmiMessage{c}.value("BridgeId") == bridge) return channelName(c);
    return std::nullopt;
}

// Removes the channel and announces its end. The entry is gone before the event goes out, so a
// client that reacts by listing channels no longer finds it. Of two calls for one channel, the
// second finds nothing and sends no event.
void Sim::endChannel(const std::string& channel) {
    AmiHeaders ended;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(channels_.begin(), channels_.end(),
                               [&](const AmiHeaders& c) { return channelName(c) == channel; });
        if (it == channels_.end()) return;
        // Copied before the erase, which invalidates the iterator; the event is then built without
        // the lock.
        ended = *it;
        channels_.erase(it);
    }
    // At the end of every call, answered or not, with the channel's real state
    // (softhangup-answered.txt, sip-calls.txt).
    AmiMessage c{ended};
    std::string state = c.has("ChannelStateDesc") ? c.value("ChannelStateDesc") : "Up";
    // An explicit ChannelState wins. Without one, Ring gives 4 and anything else 6, so a channel
    // that states neither is reported as Up with 6.
    std::string code = c.has("ChannelState") ? c.value("ChannelState") : (state == "Ring" ? "4" : "6");
    AmiHeaders event{{"Event", "SoftHangupRequest"}, {"Privilege", "call,all"}, {"Channel", channel},
                     {"ChannelState", code}, {"ChannelStateDesc", state}};
    // Copies the headers the channel has, in this order, and leaves out the others rather than
    // sending them empty.
    for (const char* name : {"CallerIDNum", "CallerIDName", "ConnectedLineNum", "ConnectedLineName", "Language",
                             "AccountCode", "Context", "Exten", "Priority", "Uniqueid", "Linkedid"})
        if (c.has(name)) event.emplace_back(name, c.value(name));
    event.emplace_back("Cause", "16");
    if (state == "Ring") event.emplace_back("TechCause", "487");  // the caller gave up while it rang
    broadcastEvent(event);
}

void Sim::contactStatus(const std::string& aor, const std::string& uri, const std::string& status) {
    {
        std::lock_guard lock(mutex_);
        // The AOR list joins every contact as AOR/URI with ","; "Removed" takes one out.
        std::string item = aor + "/" + uri, kept;
        // Creates an empty list for an AOR not seen before. The reference is valid only while the
        // lock is held.
        std::string& contacts = contacts_[aor];
        // Rebuilds the list without the contact, which keeps it from appearing twice. With
        // "100/a,100/b" and a status for 100/a, kept becomes "100/b" and then "100/b,100/a"; with
        // Removed it stays "100/b".
        for (const std::string& each : splitOn(contacts, ','))
            if (!each.empty() && each != item) kept += (kept.empty() ? "" : ",") + each;
        if (status != "Removed") kept += (kept.empty() ? "" : ",") + item;
        contacts = kept;
        // The states are keyed by the same AOR/URI text as the list items, which is how
        // endpointListingNow joins the two.
        if (status == "Removed")
            contactStates_.erase(item);
        else
            contactStates_[item] = status;
    }
    // Sent once the lock is released, because broadcastEvent takes it. The AOR's name also serves
    // as the endpoint's name.
    broadcastEvent({{"Event", "ContactStatus"}, {"Privilege", "system,all"}, {"URI", uri}, {"ContactStatus", status},
                    {"AOR", aor}, {"EndpointName", aor}, {"RoundtripUsec", status == "Reachable" ? "1200" : "0"}});
}

std::vector<std::string> Sim::endpointListingNow() {
    std::map<std::string, std::vector<CliContact>> contacts;
    // Channels counted per endpoint. The last hyphen ends the name, so "PJSIP/desk-2-0000000a"
    // counts for desk-2. Position 6 is where the name starts, so a hyphen right there means an
    // empty name and is skipped.
    std::map<std::string, int> channels;
    // Held to the end because endpointListing is given the live objects themselves, not a copy.
    std::lock_guard lock(mutex_);
    for (const auto& [aor, list] : contacts_)
        for (const std::string& item : splitOn(list, ','))
            if (!item.empty()) {
                auto state = contactStates_.find(item);
                // Cuts off the AOR and the slash: for AOR 100, "100/sip:100@host" leaves
                // "sip:100@host". Items must therefore begin with their own AOR. A contact set by
                // the control command contacts may have no recorded state and gets an empty one.
                contacts[aor].push_back({item.substr(aor.size() + 1), state == contactStates_.end() ? "" : state->second});
            }
    // PJSIP/<endpoint>-<number>
    for (const AmiHeaders& channel : channels_)
        if (std::string name = channelName(channel); name.starts_with("PJSIP/") && name.rfind('-') > 6)
            ++channels[name.substr(6, name.rfind('-') - 6)];
    return endpointListing(liveObjects_, contacts, channels);
}

std::vector<std::string> Sim::aorListing() {
    std::vector<std::string> lines = {
        "", "      Aor:  <Aor..............................................>  <MaxContact>",
        "    Contact:  <Aor/ContactUri............................> <Hash....> <Status> <RTT(ms)..>",
        "==========================================================================================", ""};
    std::lock_guard lock(mutex_);
    for (auto& [aor, vars] : liveAors_) {
        std::string line = "      Aor:  " + aor;
        std::string max = vars.count("max_contacts") ? vars["max_contacts"] : "1";
        // Aligns the number to end at column 66. AOR 100 with max 1 makes a line of 15 characters,
        // padded to 65 before the digit. A name too long for that still gets one blank before the
        // number.
        line.resize(std::max<size_t>(line.size() + 1, 66 - max.size()), ' ');
        lines.push_back(line + max);
        lines.push_back("");
    }
    lines.push_back("");
    lines.push_back("Objects found: " + std::to_string(liveAors_.size()));
    lines.push_back("");
    return lines;
}

// Runs one steering request. Branches lock for themselves, since several of them call methods that
// take mutex_. A missing or mistyped field throws, which releases the lock and becomes an answer
// with ok false, so the control connection survives bad requests.
OrderedJson Sim::control(const Json& request) {
    OrderedJson answer{{"ok", true}};
    try {
        std::string cmd = request.at("cmd").get<std::string>();
        if (cmd == "event") {
            broadcastEvent(headersFromJson(request.at("headers")));
        } else if (cmd == "channels") {
            // The new list is complete before the lock is taken, so a malformed entry throws while
            // channels_ is still untouched. The list is replaced, not extended.
            std::vector<AmiHeaders> channels;
            for (const auto& c : request.at("channels")) channels.push_back(headersFromJson(c));
            std::lock_guard lock(mutex_);
            channels_ = std::move(channels);
        } else if (cmd == "contacts") {
            std::lock_guard lock(mutex_);
            // Replaces the AOR's whole list with the given text, which must already be in the
            // comma-joined AOR/URI form. No event is sent, unlike contact_status.
            contacts_[request.at("aor").get<std::string>()] = request.at("contacts").get<std::string>();
        } else if (cmd == "end_channel") {
            // Answers ok even if no such channel exists, as endChannel then just returns.
            endChannel(request.at("channel").get<std::string>());
        } else if (cmd == "contact_status") {
            contactStatus(request.at("aor").get<std::string>(), request.at("uri").get<std::string>(),
                          request.at("status").get<std::string>());
        } else if (cmd == "drop") {
            dropAll();
        } else if (cmd == "refuse_connections") {
            {
                // Must be released before the sleep below: the listener needs the same mutex in
                // refuseUntil to notice the deadline. Connected sessions are not touched; drop is
                // the command that ends those.
                std::lock_guard lock(mutex_);
                refuseUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.at("ms").get<int>());
            }
            // Answer once the listener (which looks every 50 ms) has closed the port.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        } else if (cmd == "refuse_action") {
            // Stored in lower case because handle looks actions up that way. This holds for
            // silence_action and answer_action as well, and all three last until reset.
            std::lock_guard lock(mutex_);
            refused_[lowerAscii(request.at("action").get<std::string>())] = request.at("message").get<std::string>();
        } else if (cmd == "silence_action") {
            std::lock_guard lock(mutex_);
            silent_.insert(lowerAscii(request.at("action").get<std::string>()));
        } else if (cmd == "answer_action") {
            // delay_ms may be left out and is then 0, while missing headers throw before anything
            // is stored.
            Canned fixed{headersFromJson(request.at("headers")), request.value("delay_ms", 0)};
            std::lock_guard lock(mutex_);
            canned_[lowerAscii(request.at("action").get<std::string>())] = std::move(fixed);
        } else if (cmd == "command_form") {
            std::lock_guard lock(mutex_);
            // Any form other than "follows" selects the Output headers.
            commandFollows_ = request.at("form").get<std::string>() == "follows";
        } else if (cmd == "actions") {
            OrderedJson list = OrderedJson::array();
            std::lock_guard lock(mutex_);
            // All requests since the start or the last reset, from all sessions together, in the
            // order handle took them.
            for (const auto& a : actions_) list.push_back(headersToJson(a));
            answer["actions"] = list;
        } else if (cmd == "sessions") {
            std::lock_guard lock(mutex_);
            int n = 0;
            // Connections that have not logged in are left out of the count.
            for (const auto& [fd, s] : sessions_) n += s->loggedIn ? 1 : 0;
            answer["logged_in"] = n;
        } else if (cmd == "reload") {
            // Does what a reload does to the live objects, but sends no Reload event.
            refreshLiveAors();
        } else if (cmd == "record_call") {
            answer = simulateCall(request);
        } else if (cmd == "reset") {
            {
                // Clears the steering and the call state. Sessions stay connected and logged in,
                // and the channel counter runs on. The block ends before the refresh, which locks
                // again.
                std::lock_guard lock(mutex_);
                actions_.clear();
                refused_.clear();
                silent_.clear();
                canned_.clear();
                channels_.clear();
                contacts_.clear();
                contactStates_.clear();
                commandFollows_ = false;
                // An empty time point is the clock's epoch, which lies in the past, so the
                // listener opens the port again on its next pass.
                refuseUntil_ = {};
            }
            refreshLiveAors();
        } else if (auto calls = agiCallerControl(*this, request)) {
            answer = std::move(*calls);
        } else {
            answer = OrderedJson{{"ok", false}, {"error", "unknown cmd " + cmd}};
        }
    } catch (const std::exception& e) {
        // The exception's own text goes back to the caller, for instance which key was missing.
        answer = OrderedJson{{"ok", false}, {"error", e.what()}};
    }
    return answer;
}

}  // namespace pbxsim
