// pbxsim: calls placed the way the real PBX runs the provisioned dialplan line: it
// connects to the FastAGI service, sends the environment block and answers the
// service's commands as Asterisk 22 does (bare LF lines, HANGUP notices, Dial that
// answers only when the dial is over).
#pragma once

#include "core/json.h"

#include <optional>

namespace pbxsim {

class Sim;

// Control commands of the calls; nothing for a command of another kind.
//   {"cmd":"call","agi":"127.0.0.1:8181","exten":"1005","from":"1001","from_name":"Alice",
//    "answer_ms":200,"talk_ms":100,"dial_result":"answer"|"busy"|"noanswer",
//    "hangup_after_ms":N,"drop_after_commands":N,"silent_after_commands":N,
//    "drop_mid_environment":true}
//        -> {"id":N}; the call runs on its own thread.
//   {"cmd":"call_state","id":N} -> what the service sent and how the call ended.
//   {"cmd":"caller_hangup","id":N} -> the caller hangs up now.
//   {"cmd":"register_contact","aor":"1005","uri":"sip:1005@127.0.0.1:5060"} (and
//   "unregister_contact"): the extension's contact comes (goes), with its ContactStatus
//   event to the manager sessions.
std::optional<OrderedJson> agiCallerControl(Sim& sim, const Json& request);

}  // namespace pbxsim
