// A libcurl easy handle with its header list, freed together, and the body collector
// that keeps a reply within a limit: shared by the one-off requests and the call-push
// sender, which reuses its handles.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

struct CurlEasy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;

    CurlEasy() = default;
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    ~CurlEasy() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
    // Forgets the last transfer's options and headers; the handle's connection stays.
    void reset() {
        if (handle) curl_easy_reset(handle);
        if (headers) curl_slist_free_all(headers);
        headers = nullptr;
    }
};

// A reply body and how large it may grow.
struct BoundedText {
    std::string text;
    std::size_t limit = 0;
};

// CURLOPT_WRITEFUNCTION for a BoundedText (CURLOPT_WRITEDATA): refusing the bytes past
// the limit makes curl fail the transfer, so a huge reply is never buffered.
inline std::size_t collectBoundedText(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<BoundedText*>(user);
    std::size_t bytes = size * count;
    if (body->text.size() + bytes > body->limit) return 0;
    body->text.append(data, bytes);
    return bytes;
}
