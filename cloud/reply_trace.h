// What of a cloud reply may be traced or put in an error text. Replies carry the API key,
// key material and personal data, so they are never traced whole.
#pragma once

#include <string>
#include <string_view>

// A short beginning of the reply body for an error text: in a JSON reply the values of
// keys that name secrets (API key, key material, passwords, tokens) are masked first;
// the result is cut to a few dozen bytes, with the whole size noted when cut.
std::string cloudReplyExcerpt(std::string_view body);
