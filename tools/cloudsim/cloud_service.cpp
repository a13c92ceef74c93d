/*
 * Answers HTTP-style requests from in-memory state, with replies that tests can steer at run time.
 * handle() is the way in: paths under /_control/ read or change the state, while other requests
 * are logged and then answered according to the current configuration. The configuration, the
 * request log and the connection counter are shared between calls and guarded by one mutex.
 * handle() or handleControl() takes that mutex, and the helpers that build the cloud and IP
 * replies rely on it being held already.
 */
#include "tools/cloudsim/cloud_service.h"

#include "tools/cloudsim/defaults.h"

#include <algorithm>
#include <iterator>

namespace cloudsim {
namespace {
Reply jsonReply(int status, const std::string& body) { return Reply{status, "application/json", body, false}; }
Reply textReply(int status, const std::string& body) { return Reply{status, "text/plain", body, false}; }
// The message goes through encodeJson rather than string concatenation, so quotes in it, such as
// those from an unknown key name, cannot break the reply body.
Reply errorReply(int status, const std::string& message) {
    return jsonReply(status, encodeJson(Json{{"error", message}}));
}
const std::string okBody = R"({"status":"ok"})";

// value is a std::string, so == compares the characters and not the pointers held in choices.
bool oneOf(const std::string& value, const auto& choices) {
    return std::find_if(std::begin(choices), std::end(choices),
                        [&](const char* choice) { return value == choice; }) != std::end(choices);
}

// Used both at construction and by the reset request, so a reset gives the same settings as a
// fresh service. Fields not set here keep the initial values of Config.
Config defaultConfig() {
    Config c;
    c.apikey = defaultApiKey;
    c.kiv = std::string(defaultKey) + " " + defaultIv;
    c.ipQuery = defaultIpQuery;
    return c;
}

// Applies the members of a control request; nothing changes when any member is unusable.
std::string applyConfig(Config& config, const Json& update) {
    if (!update.is_object()) return "config must be a JSON object";
    // Members are applied to a copy. With {"stalled":true,"foo":1}, for example, stalled may
    // already be set in the copy when foo is refused, but the copy is dropped and config stays as
    // it was.
    Config next = config;
    for (const auto& [key, value] : update.items()) {
        // Returns the problem text, or an empty string once the field is stored.
        auto needString = [&](std::string& field) -> std::string {
            if (!value.is_string()) return key + " must be a string";
            field = value.get<std::string>();
            return {};
        };
        std::string problem;
        if (key == "register_mode") {
            problem = needString(next.registerMode);
            // The field already holds the unknown mode here, which does no harm because the early
            // return below discards next.
            if (problem.empty() && !oneOf(next.registerMode, registerModes)) problem = "unknown register_mode";
        } else if (key == "apikey") {
            problem = needString(next.apikey);
        } else if (key == "kiv") {
            problem = needString(next.kiv);
        } else if (key == "ip_query") {
            problem = needString(next.ipQuery);
        } else if (key == "ip_mode") {
            problem = needString(next.ipMode);
            if (problem.empty() && !oneOf(next.ipMode, ipModes)) problem = "unknown ip_mode";
        } else if (key == "username_reply") {
            if (!value.is_object()) problem = "username_reply must be an object";
            else next.usernameReply = value;
        } else if (key == "joinrequest_status") {
            // The type test comes first, so get<int>() runs only on integers. 100 and 599 pass; 99
            // and 600 are refused.
            if (!value.is_number_integer() || value.get<int>() < 100 || value.get<int>() > 599)
                problem = "joinrequest_status must be an HTTP status";
            else next.joinrequestStatus = value.get<int>();
        } else if (key == "joinrequest_body") {
            problem = needString(next.joinrequestBody);
        } else if (key == "stalled") {
            if (!value.is_boolean()) problem = "stalled must be true or false";
            else next.stalled = value.get<bool>();
        } else {
            problem = "unknown key " + key;
        }
        if (!problem.empty()) return problem;
    }
    // Reached only when every member was accepted. An empty object also gets here and counts as
    // success.
    config = std::move(next);
    return {};
}
}  // namespace

CloudService::CloudService() : config_(defaultConfig()) {}

// The increment and the read happen under one lock, so concurrent callers get different numbers.
long long CloudService::newConnection() {
    std::lock_guard lock(mutex_);
    return ++connections_;
}

Reply CloudService::handle(const std::string& method, const std::string& target, const std::string& body,
                           long long connection) {
    // The query is cut off for routing and for the log: "/ip?x=1" becomes "/ip". Without a '?',
    // find() gives npos and the whole target is kept.
    std::string path = target.substr(0, target.find('?'));
    // This must come before the lock, because handleControl() locks mutex_ itself. It also keeps
    // control requests out of the log and lets them work while stalled is set, so the stall can be
    // lifted again.
    if (path.starts_with("/_control/")) return handleControl(method, path, body);

    std::lock_guard lock(mutex_);
    // Logged before the stall, method and path checks, so requests that end in a stall, 405 or 404
    // are recorded too. The time comes from the steady clock: use it for differences between
    // entries, not as a date.
    requests_.push_back({path, body,
                         std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count(),
                         connection});
    if (config_.stalled) return Reply{200, "application/json", {}, true};
    if (path == "/api/tandrel" || path == "/api/pbx" || path == "/api/account") {
        if (method != "POST") return errorReply(405, "method not allowed");
        return handleCloud(path, body);
    }
    if (path == "/ip") {
        if (method != "GET") return errorReply(405, "method not allowed");
        return handleIpLookup();
    }
    return errorReply(404, "not found");
}

Reply CloudService::handleControl(const std::string& method, const std::string& path, const std::string& body) {
    std::lock_guard lock(mutex_);
    if (path == "/_control/config" && method == "POST") {
        auto update = parseJson(body);
        if (!update) return errorReply(400, "config is not JSON");
        std::string problem = applyConfig(config_, *update);
        if (!problem.empty()) return errorReply(400, problem);
        return jsonReply(200, okBody);
    }
    if (path == "/_control/requests" && method == "GET") {
        // An empty log gives an empty array, not an error.
        OrderedJson list = OrderedJson::array();
        for (const auto& request : requests_)
            list.push_back(OrderedJson{{"path", request.path},
                                       {"body", request.body},
                                       {"at_us", request.atUs},
                                       {"connection", request.connection}});
        return jsonReply(200, encodeJson(list));
    }
    if (path == "/_control/reset" && method == "POST") {
        // The connection counter is left alone, so numbers handed out after a reset do not repeat
        // earlier ones.
        config_ = defaultConfig();
        requests_.clear();
        return jsonReply(200, okBody);
    }
    return errorReply(404, "unknown control request");
}

Reply CloudService::handleCloud(const std::string& path, const std::string& body) {
    auto request = parseJson(body);
    std::string action;
    // The tests run left to right, each making the next one valid. If any fails, action stays
    // empty and the request gets the plain ok reply with status 200 instead of an error.
    if (request && request->is_object() && request->contains("action") && (*request)["action"].is_string())
        action = (*request)["action"].get<std::string>();

    if (action == "REGISTER_TDSERVER") return registration();
    if (action == "GET_USERNAME") return jsonReply(200, encodeJson(config_.usernameReply));
    // The configured body is sent exactly as given, labelled as JSON whether or not it parses.
    if (action == "UPDATE_JOINREQUEST_STATUS") return jsonReply(config_.joinrequestStatus, config_.joinrequestBody);
    return jsonReply(200, okBody);
}

// Reads config_ without locking, so the caller must hold mutex_. Each mode shapes the answer
// differently, and a mode matched by no test gets the normal answer with apikey and kiv.
Reply CloudService::registration() {
    const Config& c = config_;
    const std::string& mode = c.registerMode;
    if (mode == "no_kiv") return jsonReply(200, encodeJson(OrderedJson{{"apikey", c.apikey}}));
    // Built from the defaults, not the configured kiv: key, IV and IV again, joined by single
    // spaces.
    if (mode == "three_pieces")
        return jsonReply(200, encodeJson(OrderedJson{{"apikey", c.apikey}, {"kiv", std::string(defaultKey) + " " +
                                                                                   defaultIv + " " + defaultIv}}));
    // Splitting this on single spaces gives an empty piece between the key and the IV.
    if (mode == "double_space")
        return jsonReply(200, encodeJson(OrderedJson{{"apikey", c.apikey},
                                                     {"kiv", std::string(defaultKey) + "  " + defaultIv}}));
    if (mode == "non_string") return jsonReply(200, encodeJson(OrderedJson{{"apikey", 12345}, {"kiv", c.kiv}}));
    if (mode == "non_string_kiv")
        return jsonReply(200, encodeJson(OrderedJson{{"apikey", c.apikey}, {"kiv", Json::array({defaultKey, defaultIv})}}));
    if (mode == "http500") return textReply(500, "Internal Server Error");
    if (mode == "no_answer") return Reply{200, "application/json", {}, true};
    if (mode == "not_json") return textReply(200, "registration accepted");
    OrderedJson answer{{"apikey", c.apikey}, {"kiv", c.kiv}};
    // http500_json sends the normal, usable body under status 500, unlike http500, whose body is
    // plain text.
    return jsonReply(mode == "http500_json" ? 500 : 200, encodeJson(answer));
}

// Modes other than the two tested here return the configured address in the query member.
Reply CloudService::handleIpLookup() {
    if (config_.ipMode == "empty") return jsonReply(200, "{}");
    if (config_.ipMode == "not_json") return textReply(200, "no address here");
    return jsonReply(200, encodeJson(OrderedJson{{"query", config_.ipQuery}}));
}

}  // namespace cloudsim
