#include "api/api_reply.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

ApiReply apiStatus(int statusCode) {
    ApiReply reply = ApiReply::object();
    reply["statusCode"] = statusCode;
    return reply;
}

ApiReply apiData(OrderedJson data) {
    ApiReply reply = apiStatus(200);
    reply["data"] = std::move(data);
    return reply;
}

ApiReply apiError(int statusCode, const std::string& error) {
    ApiReply reply = apiStatus(statusCode);
    reply["error"] = error;
    return reply;
}

std::string encodeApiReply(const ApiReply& reply) {
    if (!reply.is_object()) return encodeJsonLine(reply);
    // Each member is written where it stands, in key order: copying the reply into a
    // sorted object first would copy every item of its data.
    std::vector<std::pair<std::string_view, const OrderedJson*>> members;
    members.reserve(reply.size());
    for (auto it = reply.begin(); it != reply.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (text.size() > 1) text += ',';
        text += encodeJson(OrderedJson(key));
        text += ':';
        text += encodeJson(*value);
    }
    text += "}\n";
    return text;
}
