// Outgoing HTTP(S) through libcurl (built on OpenSSL), one easy handle per request.
// Peer and host name are always verified; TANDREL_CA_FILE adds its CAs to the system
// roots.
#include "net/http_client.h"

#include "core/guarded_slot.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/curl_easy.h"
#include "net/curl_trust.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

namespace {
// Replies larger than this are refused rather than buffered without end.
constexpr size_t maxReplyBytes = 16 * 1024 * 1024;

// Shared by all requests; perform() takes one copy at its start, so a change made while a request
// runs affects only later ones.
GuardedSlot<HttpTimeouts> timeouts;

HttpTimeouts currentTimeouts() { return timeouts.get(); }

// Runs one blocking request: a null postBody means GET, while a non-null one means POST even when
// the string is empty. Redirects are not followed, so a 302 comes back as a reply with status 302.
Result<HttpReply> perform(const std::string& url, const std::string* postBody) {
    initCurlOnce();
    CurlEasy curl;
    if (!curl.handle) return fail("cannot create an HTTP client handle");
    CURL* h = curl.handle;
    HttpTimeouts limits = currentTimeouts();
    HttpReply reply;
    BoundedText body{.limit = maxReplyBytes};
    // Starts empty so that the failure path can tell whether libcurl wrote a detailed message
    // here.
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // Covers the whole transfer, connecting included: with the defaults, a connection made after 8
    // s leaves 22 s for the rest. Zero would mean no limit at all.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBoundedText);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    CurlTrust trust{settings().caFile, {}};
    if (auto applied = applyCurlTrust(h, trust); !applied) return std::unexpected(applied.error());

    if (postBody) {
        curl.headers = curl_slist_append(curl.headers, "Content-Type: application/json");
        // No "Expect: 100-continue" round trip before larger bodies.
        curl.headers = curl_slist_append(curl.headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the bytes, so the caller's string must stay
        // alive and unchanged until curl_easy_perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
        // The explicit size lets a body contain zero bytes; without it libcurl would measure the
        // body with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // The trust setup's own message takes precedence over libcurl's, and the generic text for
        // the code is the last resort.
        if (!trust.error.empty()) return fail(trust.error);
        std::string message = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
        return fail(message);
    }
    // libcurl writes a long through this pointer, so HttpReply::status must keep that type.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(body.text);
    return reply;
}
}  // namespace

void setHttpTimeouts(HttpTimeouts value) { timeouts.set(value); }

HttpTimeouts httpTimeouts() { return currentTimeouts(); }

Result<HttpReply> httpPostJson(const std::string& url, const std::string& body) { return perform(url, &body); }

Result<HttpReply> httpGet(const std::string& url) { return perform(url, nullptr); }

namespace {
// Sixteen bytes hold either address family. The whole text must be a literal: "::1" passes,
// "[::1]" and "localhost" do not.
bool isIpAddress(const std::string& text) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}
}  // namespace

// A reply of {"query":"example"} gives an empty string, as does {"query":7}. Failures are only
// logged at debug level, so callers must test for empty.
std::string getip2() {
    const std::string url = settings().ipLookupUrl;
    auto reply = httpGet(url);
    if (!reply) {
        Log(DEBUG, "IP lookup failed:", reply.error().message);
        return {};
    }
    auto document = parseJson(reply->body);
    // The object check must precede the lookup by key below.
    if (!document || !document->is_object()) {
        Log(DEBUG, "IP lookup: reply is not a JSON object, HTTP status", reply->status);
        return {};
    }
    auto it = document->find("query");
    if (it == document->end() || !it->is_string()) {
        Log(DEBUG, "IP lookup: reply has no query");
        return {};
    }
    std::string address = it->get<std::string>();
    // The reply is stored as the public host name: accept only an address literal.
    if (!address.empty() && !isIpAddress(address)) {
        Log(DEBUG, "IP lookup: query is not an IP address");
        return {};
    }
    Log(DEBUG, "IP lookup:", address);
    return address;
}
