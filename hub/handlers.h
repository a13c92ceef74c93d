// The message handlers the hub's read loop dispatches to, one per incoming type.
// Each runs on a worker (never an I/O thread) with the connection and the parsed
// message object; it may block, which holds up only its own connection.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "hub/ws_hub.h"

#include <functional>

// Device registrations. They finish without holding a thread while the save runs:
// `done` follows the reply (the outcome, for UNREGISTER, which the hub answers; it is
// refused with "500.1" when "exten" or "device_token" is missing), possibly on the
// thread of the save that served it, so waiting handlers tie up no worker.
void wsREGISTERThen(const WsConn& conn, const Json& message, std::function<void()> done);
void wsUNREGISTERThen(const WsConn& conn, const Json& message, std::function<void(Result<>)> done);
void wsAWAKE_STATUSThen(const WsConn& conn, const Json& message, std::function<void()> done);

// Call screen.
Result<> wsINVITE(const WsConn& conn, const Json& message);
void wsSIPRing(const WsConn& conn, const Json& message);
void wsCKANSWER(const WsConn& conn, const Json& message);
void wsCKHangup(const WsConn& conn, const Json& message);

// Call control (these wait for the PBX).
void wsAMICoreShowChannels(const WsConn& conn);
void wsAMIPark(const WsConn& conn, const Json& message);
void wsAMIATXFER(const WsConn& conn, const Json& message);
void wsAMIMuteAudio(const WsConn& conn, const Json& message);
void wsAMIRedirect(const WsConn& conn, const Json& message);

// Directory.
void wsMOREEXTENSIONS(const WsConn& conn, const Json& message);
void wsGETEXENSION(const WsConn& conn, const Json& message);

namespace hubdetail {
// A member counts as given only when it is a JSON string.
inline std::optional<std::string> textMember(const Json& message, const char* key) {
    return jsonTextMember(message, key);
}
inline std::string textOrEmpty(const Json& message, const char* key) {
    return textMember(message, key).value_or(std::string());
}
}  // namespace hubdetail
