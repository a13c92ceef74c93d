// The reply objects of the client API: `statusCode` and, per request type, `data`,
// `error` or paging members. Reply objects are tables (keys written in ascending
// order); records placed inside them (User, Extension, UserExtension) keep their
// field order, which is why a reply is an OrderedJson whose own keys are sorted when
// it is encoded.
#pragma once

#include "core/json.h"

#include <string>

using ApiReply = OrderedJson;

// {"statusCode": N}
ApiReply apiStatus(int statusCode);
// {"statusCode": 200, "data": data}
ApiReply apiData(OrderedJson data);
// {"statusCode": N, "error": text}
ApiReply apiError(int statusCode, const std::string& error);

// A table built as Json (keys sorted) carried inside a reply unchanged.
inline OrderedJson apiTable(const Json& table) { return OrderedJson(table); }

// The reply's text: its top-level keys in ascending order, '<' '>' '&' escaped, a line
// feed at the end.
std::string encodeApiReply(const ApiReply& reply);
