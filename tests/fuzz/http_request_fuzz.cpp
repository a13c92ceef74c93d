// The HTTP request path: raw bytes through Beast's request parser with the listener's
// limits, then every request it accepts through makeHttpRequest and the request helpers
// (target, query, cookies, url-encoded and multipart forms). Pipelined requests are
// read one after another, as on a keep-alive connection.
#include "fuzz_support.h"
#include "net/http.h"
#include "net/server.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>

namespace http = boost::beast::http;

namespace {

// As the listener: 64 KiB of request header, httpBodyLimit of body.
constexpr std::uint32_t requestHeaderLimit = 64 * 1024;
// Enough pipelined requests to cover what follows a first one.
constexpr int maxRequestsPerInput = 8;

void checkEscapes(std::string_view text) {
    auto query = urlDecode(queryEscape(text), true);
    if (!query || *query != text) std::abort();
    auto path = urlDecode(pathEscape(text), false);
    if (!path || *path != text) std::abort();
    (void)htmlEscape(text);
    (void)parseHttpDate(text);
}

void exercise(const HttpRequest& request) {
    for (const auto& [name, value] : request.cookies)
        if (!request.cookie(name)) std::abort();
    for (const auto& [name, value] : request.postForm.items())
        if (request.formValue(name) != request.postForm.get(name) || request.postFormValue(name) != request.postForm.get(name))
            std::abort();
    for (const auto& [name, value] : request.query.items()) (void)request.formValue(name);
    for (const UploadedFile& file : request.files)
        if (!request.file(file.fieldName)) std::abort();
    (void)request.remoteAddr();
    (void)sniffContentType(request.body);
    checkEscapes(request.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = asText(data, size);
    for (int n = 0; n < maxRequestsPerInput && !rest.empty(); ++n) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(requestHeaderLimit);
        parser.body_limit(httpBodyLimit);
        parser.eager(true);
        boost::beast::error_code ec;
        while (!rest.empty() && !parser.is_done()) {
            std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            // Every call is handed all that is left, so "need more" means the input has
            // ended; the parser must not be called again without new bytes.
            if (ec) break;
        }
        if (ec || !parser.is_done()) break;

        http::request<http::string_body> message = parser.release();
        HttpHeaders headers;
        for (const auto& field : message) headers.add(std::string(field.name_string()), std::string(field.value()));
        auto request = makeHttpRequest(std::string(message.method_string()), std::string(message.target()),
                                       std::move(headers), std::move(message.body()), "2001:db8::5", 50412);
        if (request) exercise(*request);
        if (!message.keep_alive()) break;
    }
    return 0;
}
