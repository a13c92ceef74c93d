// The WebSocket frame reader on arbitrary client bytes. The first input byte picks the
// message limit and how the rest arrives in reads; the events must not depend on how
// the bytes were cut, and they must keep the reader's promises.
#include "core/utf8.h"
#include "fuzz_support.h"
#include "hub/ws_frames.h"

#include <cstdlib>
#include <vector>

namespace {

using wsframe::Event;

// A small limit lets short inputs reach the "too big" path; the large one is the hub's order.
constexpr std::size_t smallLimit = 64;
constexpr std::size_t largeLimit = 1024 * 1024;

std::vector<Event> readAll(std::string_view bytes, std::size_t limit, std::size_t readSize) {
    wsframe::FrameReader reader(limit);
    std::vector<Event> events;
    bool finished = false;
    while (!bytes.empty()) {
        std::size_t n = std::min(readSize, bytes.size());
        reader.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        for (Event event = reader.next(); event.kind != Event::Kind::NeedMore; event = reader.next()) {
            if (finished) std::abort();  // nothing after Close or Fail
            if (event.kind == Event::Kind::Message) {
                if (event.payload.size() > limit) std::abort();
                if (event.opcode == wsframe::Opcode::Text && !validUtf8(event.payload)) std::abort();
            }
            if (event.kind == Event::Kind::Ping && event.payload.size() > 125) std::abort();
            finished = event.kind == Event::Kind::Close || event.kind == Event::Kind::Fail;
            events.push_back(std::move(event));
        }
        reader.release();
    }
    return events;
}

bool same(const Event& a, const Event& b) {
    return a.kind == b.kind && a.opcode == b.opcode && a.payload == b.payload && a.code == b.code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string_view bytes = asText(data + 1, size - 1);
    const std::size_t limit = (mode & 1) ? smallLimit : largeLimit;
    const std::size_t readSize = 1 + (mode >> 1);

    auto whole = readAll(bytes, limit, bytes.size() + 1);
    auto pieces = readAll(bytes, limit, readSize);
    if (whole.size() != pieces.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (!same(whole[i], pieces[i])) std::abort();

    // The writer's side: frames for what came in, and close payloads for any code.
    std::string out;
    for (const Event& event : whole) {
        if (event.kind == Event::Kind::Message) wsframe::appendFrame(out, event.opcode, event.payload);
        if (event.kind == Event::Kind::Ping) wsframe::appendFrame(out, wsframe::Opcode::Pong, event.payload);
        if (event.kind == Event::Kind::Close || event.kind == Event::Kind::Fail)
            wsframe::appendFrame(out, wsframe::Opcode::Close, wsframe::closePayload(event.code));
    }
    return 0;
}
