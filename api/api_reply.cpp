#include "api/api_reply.h"

#include <algorithm>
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
    std::vector<std::pair<std::string, const OrderedJson*>> members;
    for (auto it = reply.begin(); it != reply.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    OrderedJson sorted = OrderedJson::object();
    for (const auto& [key, value] : members) sorted[key] = *value;
    return encodeJsonLine(sorted);
}
