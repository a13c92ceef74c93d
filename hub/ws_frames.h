// WebSocket framing of the server end of "/ws": the frames the server writes (whole,
// unmasked) and a reader that cuts what an app sends into messages and control
// frames, with the protocol's checks. Pure byte work: the connection does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wsframe {

enum class Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// Close codes the server sends.
constexpr std::uint16_t closeNormal = 1000;
constexpr std::uint16_t closeGoingAway = 1001;  // the server stops
constexpr std::uint16_t closeProtocolError = 1002;
constexpr std::uint16_t closeInvalidPayload = 1007;
constexpr std::uint16_t closeTooBig = 1009;

// Appends one final frame with `payload` as a server sends it.
void appendFrame(std::string& out, Opcode opcode, std::string_view payload);
// The payload of a close frame: the code, big-endian.
std::string closePayload(std::uint16_t code);
// 1001 with the reason "going away".
std::string goingAwayPayload();

struct Event {
    enum class Kind {
        NeedMore,  // nothing complete yet
        Message,   // a whole data message; `opcode` is Text or Binary
        Ping,      // answer with a Pong carrying `payload`
        Pong,
        Close,     // the peer closes; `code` is what to echo (closeNormal when it gave none)
        Fail,      // the peer broke the protocol; close with `code`
    };
    Kind kind = Kind::NeedMore;
    Opcode opcode = Opcode::Text;
    std::string payload;
    std::uint16_t code = 0;
};

// Frames from a client: masked, possibly fragmented, control frames possibly between
// the fragments of a message. After Close or Fail the reader gives nothing more.
class FrameReader {
public:
    explicit FrameReader(std::size_t messageLimit) : messageLimit_(messageLimit) {}

    void append(std::string_view bytes) { received_.append(bytes); }
    // The next event from the bytes received so far.
    Event next();
    // Nothing received is waiting; the buffers can be given back with release().
    bool empty() const { return received_.size() == used_ && message_.empty(); }
    void release();

private:
    Event fail(std::uint16_t code);

    std::string received_;  // bytes from used_ on are not parsed yet
    std::size_t used_ = 0;
    std::string message_;  // the fragments of a message so far
    bool inMessage_ = false;
    Opcode messageOpcode_ = Opcode::Text;
    bool finished_ = false;
    std::size_t messageLimit_;
};

}  // namespace wsframe
