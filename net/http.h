// HTTP request and response records as handlers see them. The listener fills an
// HttpRequest and writes the HttpResponse back; handler files need no Beast headers.
#pragma once

#include "core/error.h"

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An ordered list of name/value pairs; a name may repeat. Header lists compare names
// without case, form and query lists with case.
class HttpValues {
public:
    enum class Names { CaseSensitive, CaseInsensitive };
    explicit HttpValues(Names names = Names::CaseSensitive) : names_(names) {}

    void add(std::string name, std::string value);
    // Replaces every value of the name by one value.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    bool has(std::string_view name) const;
    // The first value of the name, or empty.
    std::string get(std::string_view name) const;
    const std::string* find(std::string_view name) const;
    std::vector<std::string> getAll(std::string_view name) const;

    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }

private:
    bool matches(std::string_view a, std::string_view b) const;
    Names names_;
    std::vector<std::pair<std::string, std::string>> items_;
};

struct HttpHeaders : HttpValues {
    HttpHeaders() : HttpValues(Names::CaseInsensitive) {}
};

struct FormValues : HttpValues {
    FormValues() : HttpValues(Names::CaseSensitive) {}
};

// One file of a multipart/form-data body.
struct UploadedFile {
    std::string fieldName;
    std::string fileName;     // as the client sent it; never use it as a path unchecked
    std::string contentType;  // of the part, empty when the part had none
    std::string content;
};

struct HttpRequest {
    std::string method;         // "GET", "POST", ... as sent
    std::string target;         // request target as sent, e.g. "/users?page=2"
    std::string path;           // decoded path, e.g. "/static/a b.png"
    std::string rawPath;        // path as sent, still escaped
    std::string rawQuery;       // text after "?", still escaped
    FormValues query;           // decoded query parameters
    HttpHeaders headers;
    std::string body;
    std::string remoteAddress;  // TCP peer host; an IPv4-mapped IPv6 peer in dotted form
    unsigned short remotePort = 0;
    std::vector<std::pair<std::string, std::string>> cookies;  // from the Cookie headers
    FormValues postForm;        // url-encoded or multipart fields of the body
    std::vector<UploadedFile> files;  // multipart file parts
    std::string formError;      // why the body could not be parsed as a form, empty when fine

    std::string header(std::string_view name) const { return headers.get(name); }
    // The TCP peer as host:port, an IPv6 host in brackets ("[2001:db8::5]:50412").
    std::string remoteAddr() const;
    std::optional<std::string> cookie(std::string_view name) const;
    // A body field first, then a query parameter, empty when neither exists.
    std::string formValue(std::string_view name) const;
    // A body field only.
    std::string postFormValue(std::string_view name) const;
    const UploadedFile* file(std::string_view fieldName) const;
};

// Most fields a request's query, or its url-encoded or multipart body, may hold (1000:
// the largest console form has a few dozen; each field costs about a hundred bytes of
// bookkeeping, so that a body of "a&a&a..." would take some 35 times its size).
inline constexpr std::size_t formFieldLimit = 1000;

// Builds a request record from its parts: splits and decodes the target, reads the
// cookies and parses a url-encoded or multipart body. An undecodable path, or a query or
// form of more than formFieldLimit fields, is an error (the listener answers it with 400
// and the handler never sees the request).
Result<HttpRequest> makeHttpRequest(std::string method, std::string target, HttpHeaders headers,
                                    std::string body, std::string remoteAddress = {},
                                    unsigned short remotePort = 0);

// Whether makeHttpRequest parses the body of a request with this method and
// Content-Type as a form (url-encoded or multipart).
bool bodyIsForm(std::string_view method, std::string_view contentType);

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    std::optional<int> maxAge;  // written as Max-Age when set; 0 removes the cookie
    std::string expires;        // an HTTP date, written as Expires when not empty
    bool httpOnly = false;
    bool secure = false;
    std::string sameSite;       // "Lax", "Strict", "None" or empty
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;  // Set-Cookie may repeat
    std::string body;

    void setHeader(std::string name, std::string value) { headers.set(std::move(name), std::move(value)); }
    void addHeader(std::string name, std::string value) { headers.add(std::move(name), std::move(value)); }
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// The rest of a request's work once its first stage has run, filling the same response.
using HttpRest = std::function<void(HttpResponse&)>;
// A route's first stage: answers the request in full (and gives no rest) or gives the
// rest of the work, which then runs on the route's workers.
using HttpFirstStage = std::function<HttpRest(const HttpRequest&, HttpResponse&)>;

// The Set-Cookie line of a cookie, its value made safe for the header.
std::string cookieHeaderValue(const Cookie& cookie);
void setCookie(HttpResponse& response, const Cookie& cookie);

// A plain-text failure: the text and a line feed, "text/plain; charset=utf-8".
void httpError(HttpResponse& response, std::string_view text, int status);
// A redirect to the location, 303 See Other unless told otherwise.
void httpRedirect(HttpResponse& response, std::string location, int status = 303);
// A JSON reply; the body is sent as given (callers build it with core/json.h).
void httpJson(HttpResponse& response, std::string body, int status = 200);
// An HTML page, "text/html; charset=utf-8".
void httpHtml(HttpResponse& response, std::string body, int status = 200);

// Percent-decoding; plusAsSpace for query and form text. A bad escape is an error.
Result<std::string> urlDecode(std::string_view text, bool plusAsSpace);
// Escapes text for a query value (space becomes "+").
std::string queryEscape(std::string_view text);
// Escapes text for a path segment or path (keeps "/").
std::string pathEscape(std::string_view text);
// Parses "a=1&b=2"; pairs with bad escapes are skipped.
FormValues parseQuery(std::string_view text);
// The same, refusing text of more than maxFields fields.
Result<FormValues> parseQuery(std::string_view text, std::size_t maxFields);
std::string htmlEscape(std::string_view text);

// The content type guessed from the first bytes of a body, as browsers would.
std::string sniffContentType(std::string_view data);
// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"); parsing also takes the two older forms.
std::string formatHttpDate(std::time_t time);
std::optional<std::time_t> parseHttpDate(std::string_view text);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view statusText(int status);
