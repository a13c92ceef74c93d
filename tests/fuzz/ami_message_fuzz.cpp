// The AMI stream parser on arbitrary PBX bytes. The first input byte picks the parser
// options and how the rest is cut into reads; the stream is parsed once whole and once
// in those reads, and when both succeed they must give the same messages.
#include "ami/ami_message.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <vector>

namespace {

// Small limits let short inputs reach the overflow paths too.
constexpr AmiParserOptions smallLimits{.maxLine = 256, .maxHeaders = 16};

struct Parsed {
    bool ok = true;
    std::vector<AmiMessage> messages;
};

Parsed parse(std::string_view stream, bool greeting, const AmiParserOptions& limits, size_t readSize) {
    AmiParser parser(greeting, limits);
    Parsed out;
    while (!stream.empty()) {
        size_t n = std::min(readSize, stream.size());
        if (!parser.feed(stream.substr(0, n))) {
            out.ok = false;
            // A broken stream stays broken.
            if (parser.feed("\r\n\r\n")) std::abort();
            break;
        }
        stream.remove_prefix(n);
        while (auto message = parser.next()) out.messages.push_back(std::move(*message));
    }
    (void)parser.greeting();
    (void)parser.midMessage();
    return out;
}

void exercise(const AmiMessage& message) {
    (void)message.isResponse();
    (void)message.isEvent();
    (void)message.eventName();
    (void)message.actionId();
    (void)message.values("Output");
    (void)message.contains("Success");
    (void)message.serialize();
    for (const auto& [name, value] : message.headers) {
        (void)canonicalHeaderName(name);
        if (!message.has(name) || !message.find(name)) std::abort();
    }
    (void)eventHeaderTable(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string_view stream = asText(data + 1, size - 1);
    const bool greeting = mode & 1;
    AmiParserOptions limits = (mode & 2) ? smallLimits : AmiParserOptions{};
    limits.stripAllLeadingBlanks = mode & 4;
    const size_t readSize = 1 + (mode >> 3);  // 1 to 32 bytes per read

    Parsed whole = parse(stream, greeting, limits, stream.size() + 1);
    Parsed pieces = parse(stream, greeting, limits, readSize);
    for (const AmiMessage& message : whole.messages) exercise(message);
    if (whole.ok && pieces.ok) {
        if (whole.messages.size() != pieces.messages.size()) std::abort();
        for (size_t i = 0; i < whole.messages.size(); ++i)
            if (whole.messages[i].headers != pieces.messages[i].headers) std::abort();
    }
    return 0;
}
