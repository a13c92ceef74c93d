// The server's WebSocket framing: what the reader makes of the bytes an app sends
// (whole, fragmented, cut anywhere, broken) and the frames the server writes.
#include "hub/ws_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
using namespace wsframe;
using Kind = Event::Kind;

// Comfortably above the 70000-byte message used below, so a test about size has to pass its own
// limit to feed.
constexpr std::size_t limit = 1024 * 1024;

// A client frame: masked with a fixed key unless told otherwise.
std::string clientFrame(std::uint8_t first, std::string_view payload, bool masked = true) {
    // The first byte goes out exactly as given, so the caller decides the FIN bit, the reserved
    // bits and the opcode: 0x81 is a whole text message, 0x01 opens a fragmented one and 0x80 is
    // its last continuation.
    std::string out(1, static_cast<char>(first));
    std::size_t size = payload.size();
    char maskBit = masked ? static_cast<char>(0x80) : 0;
    // Picks the shortest length form, high byte first: 300 becomes the marker 126 and 01 2C, 70000
    // the marker 127 and 00 00 00 00 00 01 11 70. Frames with an overlong length therefore can't
    // be built here and are spelled out byte by byte in the tests.
    if (size < 126) {
        out.push_back(static_cast<char>(maskBit | static_cast<char>(size)));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(key, 4);
    // The key index starts from 0 in each frame, fragments included: 'h' (0x68) as the first byte
    // is sent as 0x68 ^ 0x12 = 0x7A.
    for (std::size_t k = 0; k < size; ++k) out.push_back(masked ? static_cast<char>(payload[k] ^ key[k % 4]) : payload[k]);
    return out;
}

// Drains the reader until it reports NeedMore, which is not recorded. This ends only because the
// reader also answers NeedMore after a Close or Fail; one that kept repeating its last event would
// hang the test.
std::vector<Event> readAll(FrameReader& reader) {
    std::vector<Event> events;
    for (Event e = reader.next(); e.kind != Kind::NeedMore; e = reader.next()) events.push_back(std::move(e));
    return events;
}

// A new reader for each call, so no half-read message or failed state carries over from one case
// to the next.
std::vector<Event> feed(const std::string& bytes, std::size_t messageLimit = limit) {
    FrameReader reader(messageLimit);
    reader.append(bytes);
    return readAll(reader);
}

TEST(WsFramesTest, MessagesWholeFragmentedAndInterleavedWithControlFrames) {
    std::string big(70000, 'x');
    // Nine frames make eight events. The ping sits between "hel" and "lo", so it comes out before
    // the joined "hello", which takes its Text opcode from the first fragment. The sizes cover all
    // three length forms: 300 needs 16 bits and 70000 needs 64.
    std::string bytes = clientFrame(0x81, R"({"type":"PONG"})") + clientFrame(0x82, "\x01\x02") +
                        clientFrame(0x01, "hel") + clientFrame(0x89, "p1") + clientFrame(0x80, "lo") +
                        clientFrame(0x81, std::string(300, 'y')) + clientFrame(0x82, big) + clientFrame(0x8A, "") +
                        clientFrame(0x88, closePayload(1001) + "bye");
    std::vector<Event> events = feed(bytes);
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0].kind, Kind::Message);
    EXPECT_EQ(events[0].opcode, Opcode::Text);
    EXPECT_EQ(events[0].payload, R"({"type":"PONG"})");
    EXPECT_EQ(events[1].opcode, Opcode::Binary);
    EXPECT_EQ(events[1].payload, "\x01\x02");
    EXPECT_EQ(events[2].kind, Kind::Ping);
    EXPECT_EQ(events[2].payload, "p1");
    EXPECT_EQ(events[3].payload, "hello");
    EXPECT_EQ(events[3].opcode, Opcode::Text);
    EXPECT_EQ(events[4].payload, std::string(300, 'y'));
    EXPECT_EQ(events[5].payload, big);
    EXPECT_EQ(events[6].kind, Kind::Pong);
    EXPECT_EQ(events[7].kind, Kind::Close);
    EXPECT_EQ(events[7].code, 1001);

    // Byte by byte, the same events come out.
    FrameReader reader(limit);
    std::vector<Event> trickled;
    for (char c : bytes) {
        // Draining after each single byte puts a cut at every position, including inside the
        // length, the mask key and the payload.
        reader.append(std::string_view(&c, 1));
        for (Event& e : readAll(reader)) trickled.push_back(std::move(e));
    }
    ASSERT_EQ(trickled.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(trickled[i].kind, events[i].kind) << i;
        EXPECT_EQ(trickled[i].payload, events[i].payload) << i;
    }
    EXPECT_TRUE(reader.empty());
}

TEST(WsFramesTest, BrokenFramesCloseWithTheProtocolsCode) {
    struct Case {
        const char* what;
        std::string bytes;
        std::uint16_t code;
    };
    // The explicit size is needed because the literal holds zero bytes, at which a plain C string
    // would end. 0xFE is the mask bit plus 126, and the length 5 that follows would have fitted in
    // seven bits; "abcd" serves as the mask key.
    std::string nonMinimal16 = std::string("\x81\xFE\x00\x05", 4) + "abcd" + "hello";
    std::string nonMinimal64 = std::string("\x81\xFF\x00\x00\x00\x00\x00\x00\x00\x05", 10) + "abcd" + "hello";
    // Each entry breaks one rule: 0xC1 is 0x81 with a reserved bit added, 0x09 is a ping without
    // FIN, and 126 bytes is one over what a control frame may carry. E2 82 is a valid start of a
    // three-byte character, so that text turns bad only when 0x28 arrives in the next fragment.
    std::vector<Case> cases = {
        {"unmasked frame", clientFrame(0x81, "hi", false), closeProtocolError},
        {"reserved bit", clientFrame(0xC1, "hi"), closeProtocolError},
        {"reserved data opcode", clientFrame(0x83, "hi"), closeProtocolError},
        {"reserved control opcode", clientFrame(0x8B, ""), closeProtocolError},
        {"fragmented ping", clientFrame(0x09, "p"), closeProtocolError},
        {"long ping", clientFrame(0x89, std::string(126, 'p')), closeProtocolError},
        {"continuation first", clientFrame(0x80, "x"), closeProtocolError},
        {"new message inside another", clientFrame(0x01, "a") + clientFrame(0x81, "b"), closeProtocolError},
        {"16-bit length under 126", nonMinimal16, closeProtocolError},
        {"64-bit length under 65536", nonMinimal64, closeProtocolError},
        {"close with one byte", clientFrame(0x88, "x"), closeProtocolError},
        {"close with code 1005", clientFrame(0x88, closePayload(1005)), closeProtocolError},
        {"close with code 999", clientFrame(0x88, closePayload(999)), closeProtocolError},
        {"text not UTF-8", clientFrame(0x81, "\xC3\x28"), closeInvalidPayload},
        {"fragmented text not UTF-8", clientFrame(0x01, "\xE2\x82") + clientFrame(0x80, "\x28"), closeInvalidPayload},
        {"close reason not UTF-8", clientFrame(0x88, closePayload(1000) + "\xFF"), closeInvalidPayload},
    };
    for (const Case& c : cases) {
        // A valid message follows each broken frame; getting a single event proves that nothing is
        // read after the failure.
        std::vector<Event> events = feed(c.bytes + clientFrame(0x81, "after"));
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0].kind, Kind::Fail) << c.what;
        EXPECT_EQ(events[0].code, c.code) << c.what;
    }
    // Binary messages carry any bytes.
    std::vector<Event> binary = feed(clientFrame(0x82, "\xC3\x28"));
    // The same two bytes failed above as text, so the UTF-8 check must depend on the opcode.
    ASSERT_EQ(binary.size(), 1u);
    EXPECT_EQ(binary[0].kind, Kind::Message);
}

TEST(WsFramesTest, OversizedMessageFailsBeforeItsBytesArrive) {
    // Only the header of a 64 MB frame: refused at once, nothing buffered for it.
    std::string header("\x82\xFF\x00\x00\x00\x00\x04\x00\x00\x00" "abcd", 14);
    // The length 0x04000000 is 67108864 and no payload byte follows the key. A reader that waited
    // for the payload would give no event at all.
    std::vector<Event> events = feed(header, 1024 * 1024);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Fail);
    EXPECT_EQ(events[0].code, closeTooBig);

    // Fragments that add up past the limit.
    std::string parts = clientFrame(0x01, std::string(600, 'a')) + clientFrame(0x80, std::string(600, 'b'));
    // Each fragment fits in 1000 by itself, so only the running total of 1200 can trip the limit.
    events = feed(parts, 1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, closeTooBig);

    // A message of exactly the limit is still accepted.
    events = feed(clientFrame(0x81, std::string(1000, 'a')), 1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Message);
}

TEST(WsFramesTest, CloseWithoutCodeAndNothingAfterClose) {
    // An empty close payload carries no code, so the event reports closeNormal instead.
    std::vector<Event> events = feed(clientFrame(0x88, "") + clientFrame(0x81, "late"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Close);
    EXPECT_EQ(events[0].code, closeNormal);
}

TEST(WsFramesTest, ServerFramesUseTheShortestLength) {
    struct Case {
        std::size_t size;
        std::string header;
    };
    // Sizes on both sides of each switch in length form. The second byte never has the mask bit,
    // since server frames go out unmasked.
    std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7D"},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, "\x81\x7E\xFF\xFF"},
        {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        std::string out;
        appendFrame(out, Opcode::Text, std::string(c.size, 'z'));
        EXPECT_EQ(out.substr(0, c.header.size()), c.header) << c.size;
        // The total leaves no room for a mask key between header and payload.
        EXPECT_EQ(out.size(), c.header.size() + c.size) << c.size;
    }
    std::string close;
    appendFrame(close, Opcode::Close, closePayload(1002));
    // 1002 is 0x03EA, sent high byte first after the length 2.
    EXPECT_EQ(close, std::string("\x88\x02\x03\xEA", 4));
}

}  // namespace
