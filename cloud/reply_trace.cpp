// Masking and cutting of cloud reply bodies before they reach a trace or an error text.
#include "cloud/reply_trace.h"

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {
// Enough to tell one error reply from another; short enough that a secret in a reply
// that is not JSON is at most partly shown.
constexpr size_t excerptLimit = 48;
constexpr const char* maskedValue = "********";

// Keys whose values are secrets, compared without regard to case; "key" and "token" also
// match inside longer names such as "api_key" or "device_token".
bool isSecretKey(const std::string& name) {
    const std::string key = lowerAscii(name);
    constexpr std::array exact = {"kiv", "iv"};
    constexpr std::array parts = {"key", "token", "password", "secret", "passwd"};
    for (const char* name : exact)
        if (key == name) return true;
    for (const char* part : parts)
        if (key.find(part) != std::string::npos) return true;
    return false;
}

void maskSecrets(OrderedJson& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (isSecretKey(key) && !member.is_object() && !member.is_array()) member = maskedValue;
            else maskSecrets(member);
        }
    } else if (value.is_array()) {
        for (auto& member : value) maskSecrets(member);
    }
}
}  // namespace

std::string cloudReplyExcerpt(std::string_view body) {
    std::string text(body);
    if (auto parsed = parseOrderedJson(body); parsed && (parsed->is_object() || parsed->is_array())) {
        maskSecrets(*parsed);
        text = encodeJson(*parsed);
    }
    if (text.size() <= excerptLimit) return text;
    return std::string(utf8Prefix(text, excerptLimit)) + "... (" + std::to_string(body.size()) + " bytes)";
}
