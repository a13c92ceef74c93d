/*
 * Turns payloads into server frames and client bytes into events. Bytes go in with append(), and
 * next() can be called until it gives NeedMore; a call returns at the first finished message,
 * control frame or error, and used_ marks where the following call resumes. A frame that has not
 * fully arrived leaves used_ alone and is parsed again from its first byte later. Fragments gather
 * in message_ while inMessage_ is set, and finished_ ends the reading after Close or Fail.
 */
#include "hub/ws_frames.h"

#include "core/utf8.h"

#include <algorithm>

namespace wsframe {

// The length goes out in its shortest form: one byte up to 125, else the marker 126 or 127 with
// two or eight big-endian bytes. A text payload of 300 bytes starts with 0x81, 126, 0x01, 0x2C.
void appendFrame(std::string& out, Opcode opcode, std::string_view payload) {
    out.push_back(static_cast<char>(0x80 | static_cast<unsigned char>(opcode)));
    std::size_t size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(126);
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out.append(payload);
}

std::string closePayload(std::uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

std::string goingAwayPayload() { return closePayload(closeGoingAway) + "going away"; }

namespace {

bool knownOpcode(unsigned value) {
    return value <= 0x2 || (value >= 0x8 && value <= 0xA);
}

// Codes a peer may send (the protocol's registry: 1004-1006 and 1015 are never sent).
bool sendableCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

Event FrameReader::fail(std::uint16_t code) {
    finished_ = true;
    Event event;
    event.kind = Event::Kind::Fail;
    event.code = code;
    return event;
}

Event FrameReader::next() {
    while (!finished_) {
        std::size_t available = received_.size() - used_;
        const auto* p = reinterpret_cast<const unsigned char*>(received_.data() + used_);
        if (available < 2) break;
        bool fin = (p[0] & 0x80) != 0;
        unsigned opcode = p[0] & 0x0F;
        if ((p[0] & 0x70) != 0 || !knownOpcode(opcode)) return fail(closeProtocolError);
        if ((p[1] & 0x80) == 0) return fail(closeProtocolError);  // clients must mask
        std::size_t header = 2;
        std::uint64_t length = p[1] & 0x7F;
        if (length == 126) {
            if (available < 4) break;
            length = (std::uint64_t{p[2]} << 8) | p[3];
            // A length that fits the one-byte form must use it, so 126 followed by 0x0064 (100) is
            // refused.
            if (length < 126) return fail(closeProtocolError);
            header = 4;
        } else if (length == 127) {
            if (available < 10) break;
            length = 0;
            for (int k = 2; k < 10; ++k) length = (length << 8) | p[k];
            if (length < 0x10000 || (length >> 63) != 0) return fail(closeProtocolError);
            header = 10;
        }
        bool control = opcode >= 0x8;
        if (control && (!fin || length > 125)) return fail(closeProtocolError);
        // Checked from the header, before the payload has to be there, and counting the fragments
        // held so far: with a limit of 1000 and 900 gathered, 101 more fail. The min keeps the
        // unsigned subtraction from wrapping.
        if (!control && length > messageLimit_ - std::min(message_.size(), messageLimit_)) return fail(closeTooBig);
        header += 4;
        if (available < header + length) break;

        const unsigned char* mask = p + header - 4;
        std::string payload(reinterpret_cast<const char*>(p + header), static_cast<std::size_t>(length));
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(payload[k] ^ mask[k % 4]);
        // Moved before the switch, so the frame counts as consumed whether the code below returns
        // or goes on to the next one.
        used_ += header + static_cast<std::size_t>(length);

        Event event;
        switch (static_cast<Opcode>(opcode)) {
        case Opcode::Continuation:
            if (!inMessage_) return fail(closeProtocolError);
            message_ += payload;
            if (!fin) continue;
            inMessage_ = false;
            event.opcode = messageOpcode_;
            event.payload = std::move(message_);
            // A moved-from string has no guaranteed content; the limit check and empty() need it
            // empty.
            message_.clear();
            break;
        case Opcode::Text:
        case Opcode::Binary:
            if (inMessage_) return fail(closeProtocolError);
            if (!fin) {
                // The flag, not message_, tells that a message is open, since a first fragment may
                // be empty.
                inMessage_ = true;
                messageOpcode_ = static_cast<Opcode>(opcode);
                message_ = std::move(payload);
                continue;
            }
            event.opcode = static_cast<Opcode>(opcode);
            event.payload = std::move(payload);
            break;
        case Opcode::Ping:
            event.kind = Event::Kind::Ping;
            event.payload = std::move(payload);
            return event;
        case Opcode::Pong:
            event.kind = Event::Kind::Pong;
            return event;
        case Opcode::Close:
            if (payload.size() == 1) return fail(closeProtocolError);
            event.kind = Event::Kind::Close;
            event.code = closeNormal;
            if (payload.size() >= 2) {
                event.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                        static_cast<unsigned char>(payload[1]));
                if (!sendableCloseCode(event.code)) return fail(closeProtocolError);
                if (!validUtf8(std::string_view(payload).substr(2))) return fail(closeInvalidPayload);
            }
            finished_ = true;
            return event;
        }
        // Checked on the whole message, because a character may be split between two fragments.
        if (event.opcode == Opcode::Text && !validUtf8(event.payload)) return fail(closeInvalidPayload);
        event.kind = Event::Kind::Message;
        return event;
    }
    // Drop what has been parsed, so the buffer holds at most one frame in the making.
    if (used_ > 0) {
        // Erasing here rather than after each frame shifts the leftover bytes once for a whole
        // burst.
        received_.erase(0, used_);
        used_ = 0;
    }
    return {};
}

void FrameReader::release() {
    if (!empty()) return;
    // Swapping with a temporary gives the memory back; clear() would keep the capacity.
    std::string().swap(received_);
    std::string().swap(message_);
    used_ = 0;
}

}  // namespace wsframe
