// Parsing and building of the request and response records: targets, query and form
// text, cookies, multipart bodies, and the small reply helpers.
#include "net/http.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

// Returns a view into the caller's text, so that text must outlive it. Line ends are not trimmed.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The -1 cannot be mistaken for a digit; urlDecode uses the same value for a digit that is missing
// at the end of the text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Token characters of RFC 7230, the only ones a cookie name may hold.
bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

// Shared by both directions: parseCookies drops a whole cookie over one bad byte, while
// cookieHeaderValue drops just the byte. Space and comma pass here, which is why the writer puts
// quotes around values that hold them.
bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// A header value with parameters, e.g. `form-data; name="a"; filename="b.png"`: the
// lower-cased main value and the parameters (names lower-cased, quotes removed).
struct HeaderParams {
    std::string value;
    std::vector<std::pair<std::string, std::string>> params;
    // The comparison is exact and stored names are lower-cased, so ask in lower case. The first of
    // several equal names wins. An absent parameter and an empty one both give an empty string;
    // hasParam tells them apart.
    std::string param(std::string_view name) const {
        for (const auto& [key, value] : params)
            if (key == name) return value;
        return {};
    }
    bool hasParam(std::string_view name) const {
        return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    }
};

// Walks the text once with pos: each turn skips separators, reads a name up to '=' or ';', then a
// quoted or bare value. Quotes protect a semicolon, so name="a;b" gives the value a;b and not two
// parameters.
HeaderParams parseHeaderParams(std::string_view text) {
    HeaderParams result;
    size_t semicolon = text.find(';');
    result.value = lowerAscii(std::string(trim(text.substr(0, semicolon))));
    size_t pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ';')) ++pos;
        size_t nameStart = pos;
        while (pos < text.size() && text[pos] != '=' && text[pos] != ';') ++pos;
        std::string name = lowerAscii(std::string(trim(text.substr(nameStart, pos - nameStart))));
        std::string value;
        if (pos < text.size() && text[pos] == '=') {
            ++pos;
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
            if (pos < text.size() && text[pos] == '"') {
                ++pos;
                while (pos < text.size() && text[pos] != '"') {
                    // A backslash stands for the character after it, so "a\"b" yields a"b. One
                    // that ends the text has nothing to escape and is kept as it is.
                    if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
                    value.push_back(text[pos++]);
                }
                // An unclosed quote has run to the end of the text, so there may be no closing
                // quote to step over. Whatever stands between a closing quote and the next
                // semicolon is dropped.
                if (pos < text.size()) ++pos;
                while (pos < text.size() && text[pos] != ';') ++pos;
            } else {
                size_t valueStart = pos;
                while (pos < text.size() && text[pos] != ';') ++pos;
                value = std::string(trim(text.substr(valueStart, pos - valueStart)));
            }
        }
        // A name without '=' is kept with an empty value; a piece without a name is dropped.
        if (!name.empty()) result.params.emplace_back(std::move(name), std::move(value));
    }
    return result;
}

// The base name of a client's file name: browsers on some systems send whole paths.
std::string baseFileName(std::string_view name) {
    // Both separators count, whatever system this runs on: C:\pics\b.png becomes b.png. A name
    // that ends in a separator becomes empty.
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}

const std::string tooManyFields = "more than " + std::to_string(formFieldLimit) + " form fields";

// Adds the parts of a body to the request's files and postForm. At the top of each turn pos stands
// just after a delimiter, and text before the first delimiter is skipped. Parts read before an
// error stay in the request, because makeHttpRequest keeps the request after errors other than
// Refused.
Result<void> parseMultipart(std::string_view body, const std::string& boundary, HttpRequest& request) {
    if (boundary.empty()) return fail("no multipart boundary param in Content-Type");
    const std::string delimiter = "--" + boundary;
    size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return fail("multipart: NextPart: EOF");
    pos += delimiter.size();
    for (;;) {
        // Two dashes after the delimiter mark the closing one. This is the sole successful way
        // out, so a body cut off before it is an error; whatever follows it is ignored.
        if (body.substr(pos, 2) == "--") return {};
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) == "\r\n") pos += 2;
        else if (body.substr(pos, 1) == "\n") pos += 1;
        else return fail("multipart: NextPart: EOF");

        size_t headerEnd = body.find("\r\n\r\n", pos);
        if (headerEnd == std::string_view::npos) return fail("multipart: NextPart: EOF");
        HttpHeaders partHeaders;
        std::string_view block = body.substr(pos, headerEnd - pos);
        while (!block.empty()) {
            size_t eol = block.find("\r\n");
            std::string_view line = block.substr(0, eol);
            // Without a further line end the block becomes empty, which ends the loop after this
            // last line.
            block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return fail("malformed MIME header line: " + std::string(line));
            partHeaders.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
        size_t contentStart = headerEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so the content ends before
        // it. For an empty part that break is found right at contentStart and the content has
        // length zero.
        size_t next = body.find("\r\n" + delimiter, contentStart);
        if (next == std::string_view::npos) return fail("multipart: NextPart: EOF");
        std::string_view content = body.substr(contentStart, next - contentStart);
        // Skips the two bytes of the line break and the delimiter, to stand where the loop's top
        // expects. This comes before the continues below, which would otherwise read the same part
        // again.
        pos = next + 2 + delimiter.size();

        HeaderParams disposition = parseHeaderParams(partHeaders.get("Content-Disposition"));
        if (disposition.value != "form-data") continue;
        std::string name = disposition.param("name");
        if (name.empty()) continue;
        // Files and fields share one limit, tested before adding: the part that would go one past
        // it is refused. The Refused kind matters, since makeHttpRequest rejects the whole request
        // for it and merely records the other errors.
        if (request.files.size() + request.postForm.size() >= formFieldLimit)
            return fail(ErrorKind::Refused, tooManyFields);
        // Presence decides, not content: a part with filename="" is still stored as a file, with
        // an empty file name.
        if (disposition.hasParam("filename")) {
            request.files.push_back(UploadedFile{name, baseFileName(disposition.param("filename")),
                                                 partHeaders.get("Content-Type"), std::string(content)});
        } else {
            request.postForm.add(std::move(name), std::string(content));
        }
    }
}

// Reads the Cookie lines in order and keeps duplicates, so HttpRequest::cookie finds the first. A
// malformed cookie is skipped without losing its neighbours. A name without '=' is kept with an
// empty value.
void parseCookies(HttpRequest& request) {
    for (const std::string& line : request.headers.getAll("Cookie")) {
        std::string_view rest = line;
        while (!rest.empty()) {
            size_t semicolon = rest.find(';');
            std::string_view part = trim(rest.substr(0, semicolon));
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
            if (part.empty()) continue;
            size_t equals = part.find('=');
            std::string_view name = part.substr(0, equals);
            std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
            if (!isToken(name)) continue;
            // The quotes come off before the byte check below, which refuses a quote anywhere in
            // the value.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (!std::all_of(value.begin(), value.end(), [](char c) { return validCookieValueByte(c); })) continue;
            request.cookies.emplace_back(std::string(name), std::string(value));
        }
    }
}

}  // namespace

// ---- HttpValues

bool HttpValues::matches(std::string_view a, std::string_view b) const {
    return names_ == Names::CaseInsensitive ? equalsIgnoreCase(a, b) : a == b;
}

void HttpValues::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Replaces every item of that name with a single one, placed at the end. The removal must come
// first: afterwards name has been moved from, and the new item would be removed too.
void HttpValues::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpValues::remove(std::string_view name) {
    std::erase_if(items_, [&](const auto& item) { return matches(item.first, name); });
}

bool HttpValues::has(std::string_view name) const { return find(name) != nullptr; }

std::string HttpValues::get(std::string_view name) const {
    const std::string* value = find(name);
    return value ? *value : std::string();
}

// Gives the first match. The pointer leads into items_, so it must not be used once that item has
// been removed.
const std::string* HttpValues::find(std::string_view name) const {
    for (const auto& item : items_)
        if (matches(item.first, name)) return &item.second;
    return nullptr;
}

std::vector<std::string> HttpValues::getAll(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& item : items_)
        if (matches(item.first, name)) values.push_back(item.second);
    return values;
}

// ---- HttpRequest

std::string HttpRequest::remoteAddr() const {
    std::string port = std::to_string(remotePort);
    // A colon means IPv6, whose brackets keep the port apart: "::1" with port 8080 gives
    // "[::1]:8080".
    if (remoteAddress.find(':') != std::string::npos) return "[" + remoteAddress + "]:" + port;
    return remoteAddress + ":" + port;
}

// An empty optional means there is no such cookie; a cookie with an empty value gives an empty
// string.
std::optional<std::string> HttpRequest::cookie(std::string_view name) const {
    for (const auto& [key, value] : cookies)
        if (key == name) return value;
    return std::nullopt;
}

// The posted field wins over the query by being present, so one posted empty hides a filled query
// value of the same name.
std::string HttpRequest::formValue(std::string_view name) const {
    if (const std::string* value = postForm.find(name)) return *value;
    return query.get(name);
}

std::string HttpRequest::postFormValue(std::string_view name) const { return postForm.get(name); }

// The result points into files and is null when no part had that field name; the first of several
// uploads is given.
const UploadedFile* HttpRequest::file(std::string_view fieldName) const {
    for (const UploadedFile& file : files)
        if (file.fieldName == fieldName) return &file;
    return nullptr;
}

// A multipart type counts with any method, but URL-encoded text just with the three named here.
// The type is compared without regard to case or parameters, the method exactly as written.
bool bodyIsForm(std::string_view method, std::string_view contentType) {
    std::string type = lowerAscii(std::string(trim(contentType.substr(0, contentType.find(';')))));
    if (type == "multipart/form-data") return true;
    return type == "application/x-www-form-urlencoded" && (method == "POST" || method == "PUT" || method == "PATCH");
}

// Stores the raw parts first, then derives path, query, cookies and form from them; the views
// below look into request.target, so it must not change meanwhile. A bad target, a bad escape in
// the path or too many fields gives no request at all. Other multipart errors go to formError, so
// a handler still gets the request.
Result<HttpRequest> makeHttpRequest(std::string method, std::string target, HttpHeaders headers,
                                    std::string body, std::string remoteAddress, unsigned short remotePort) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.remoteAddress = std::move(remoteAddress);
    request.remotePort = remotePort;

    std::string_view rest = request.target;
    // Absolute form ("https://host/path") is allowed by HTTP/1.1; keep only the path part.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (startsWithIgnoreCase(rest, scheme)) {
            rest.remove_prefix(scheme.size());
            size_t slash = rest.find_first_of("/?");
            rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            break;
        }
    }
    // The fragment goes before the query is looked for, so a '?' behind the '#' does not start
    // one.
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t question = rest.find('?');
    request.rawPath = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) request.rawQuery = std::string(rest.substr(question + 1));
    // Applies just when a query follows; a wholly empty target stays empty and is refused by the
    // next check.
    if (request.rawPath.empty() && question != std::string_view::npos) request.rawPath = "/";
    if (request.rawPath != "*" && !request.rawPath.starts_with("/")) return fail("invalid request target");
    // Decoded after the split at '?', so an escaped %3F stays part of the path. A '+' in a path is
    // a plain plus sign, hence false.
    auto path = urlDecode(request.rawPath, false);
    if (!path) return std::unexpected(path.error());
    request.path = std::move(*path);
    auto query = parseQuery(request.rawQuery, formFieldLimit);
    if (!query) return std::unexpected(query.error());
    request.query = std::move(*query);
    parseCookies(request);

    HeaderParams contentType = parseHeaderParams(request.headers.get("Content-Type"));
    if (!bodyIsForm(request.method, contentType.value)) return request;
    if (contentType.value == "application/x-www-form-urlencoded") {
        auto form = parseQuery(request.body, formFieldLimit);
        if (!form) return std::unexpected(form.error());
        request.postForm = std::move(*form);
    } else if (contentType.value == "multipart/form-data") {
        if (auto parsed = parseMultipart(request.body, contentType.param("boundary"), request); !parsed) {
            // Too many fields ends the request here, as it does for URL-encoded forms.
            if (parsed.error().kind == ErrorKind::Refused) return std::unexpected(parsed.error());
            request.formError = parsed.error().message;
        }
    }
    return request;
}

// ---- responses

std::string cookieHeaderValue(const Cookie& cookie) {
    // The empty result is the sign of an unusable name, on which setCookie adds no header.
    if (!isToken(cookie.name)) return {};
    std::string value;
    for (char c : cookie.value)
        if (validCookieValueByte(static_cast<unsigned char>(c))) value.push_back(c);
    // Quotes hold a value with spaces or commas together: a b is sent as "a b", and parseCookies
    // takes the quotes off again when it comes back.
    if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
    // A semicolon in an attribute would start another attribute, and a line break another header,
    // so both are left out along with the other control characters.
    auto clean = [](std::string_view text) {
        std::string out;
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != ';') out.push_back(c);
        return out;
    };
    std::string line = cookie.name + "=" + value;
    if (!cookie.path.empty()) line += "; Path=" + clean(cookie.path);
    if (!cookie.domain.empty()) line += "; Domain=" + clean(cookie.domain);
    if (!cookie.expires.empty()) line += "; Expires=" + clean(cookie.expires);
    // An unset age writes nothing and leaves a session cookie unless Expires is given. Zero or a
    // negative age is written as 0, which makes the browser drop the cookie.
    if (cookie.maxAge) line += "; Max-Age=" + std::to_string(std::max(0, *cookie.maxAge));
    if (cookie.httpOnly) line += "; HttpOnly";
    if (cookie.secure) line += "; Secure";
    if (!cookie.sameSite.empty()) line += "; SameSite=" + clean(cookie.sameSite);
    return line;
}

void setCookie(HttpResponse& response, const Cookie& cookie) {
    std::string line = cookieHeaderValue(cookie);
    if (!line.empty()) response.addHeader("Set-Cookie", std::move(line));
}

// Replaces whatever reply was being prepared. A Content-Length set for the earlier body would not
// fit this one, so it goes; headers not named here stay. With nosniff the browser keeps to plain
// text and does not guess HTML from the message.
void httpError(HttpResponse& response, std::string_view text, int status) {
    response.headers.remove("Content-Length");
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.status = status;
    response.body = std::string(text) + "\n";
}

// Leaves the body alone and sends the location as given, so the caller must have escaped it.
void httpRedirect(HttpResponse& response, std::string location, int status) {
    response.setHeader("Location", std::move(location));
    response.status = status;
}

void httpJson(HttpResponse& response, std::string body, int status) {
    response.setHeader("Content-Type", "application/json");
    response.status = status;
    response.body = std::move(body);
}

void httpHtml(HttpResponse& response, std::string body, int status) {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.status = status;
    response.body = std::move(body);
}

// ---- text helpers

Result<std::string> urlDecode(std::string_view text, bool plusAsSpace) {
    // A single pass decodes each escape once: "%2541" becomes "%41", not "A". Any byte may come
    // out, zero included.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // The bounds tests make an escape cut off by the end of the text, such as "%4", fail
            // like one with wrong digits.
            int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                std::string bad(text.substr(i, std::min<size_t>(3, text.size() - i)));
                return fail("invalid URL escape \"" + bad + "\"");
            }
            // For "%2F" this is 2 * 16 + 15 = 47, the slash. The two digits are skipped here and
            // the percent sign by the loop.
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {
// Takes an unsigned char because isalnum is undefined for negative values, which bytes above 0x7f
// would be in a signed char.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Writes other bytes as '%' and two upper-case digits, byte by byte, so the UTF-8 pair C3 A9
// becomes "%C3%A9". The loop variable is unsigned so that c >> 4 stays within 0 to 15 as an index.
std::string escape(std::string_view text, bool keepSlash, bool spaceAsPlus) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // These characters have no need of escaping in a path. '?', '#' and '%' are missing from
        // the list, as they would end the path or start an escape.
        if (unreserved(c) || (keepSlash && (c == '/' || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' ||
                                            c == '$' || c == ',' || c == ';'))) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && spaceAsPlus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}
}  // namespace

// For one name or value of a query: "a b&c" becomes "a+b%26c", which urlDecode reverses when
// plusAsSpace is set.
std::string queryEscape(std::string_view text) { return escape(text, false, true); }
// For a whole path, as slashes stay: "a b/c" becomes "a%20b/c". The space must not become '+',
// which a path decodes as a plus sign.
std::string pathEscape(std::string_view text) { return escape(text, true, false); }

// Taking the result unchecked holds because the field limit is the sole error of the other
// overload, and no list reaches SIZE_MAX items.
FormValues parseQuery(std::string_view text) { return *parseQuery(text, SIZE_MAX); }

// Splits at '&' and '=' before decoding, so an escaped %26 stays inside its value. Keeps order and
// duplicates; "a" gives the name a with an empty value.
Result<FormValues> parseQuery(std::string_view text, std::size_t maxFields) {
    FormValues values;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // A pair with a raw semicolon is dropped whole, not split there; an escaped %3B passes.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        size_t equals = pair.find('=');
        auto name = urlDecode(pair.substr(0, equals), true);
        auto value = urlDecode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        // A bad escape costs its own pair and not the rest of the text, unlike a bad escape in the
        // path.
        if (!name || !value) continue;
        // Tested before adding and after the skips above, so dropped pairs do not count: with a
        // limit of 2 the third usable pair fails.
        if (values.size() >= maxFields) return fail("more than " + std::to_string(maxFields) + " form fields");
        values.add(std::move(*name), std::move(*value));
    }
    return values;
}

// Works character by character from the input, so the ampersands it writes are not escaped again.
// Both kinds of quote are covered, which lets the result stand inside a quoted attribute.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Guesses a media type from the first 512 bytes. The markup tests skip leading white space, while
// the file signatures must stand at the very first byte. Empty data passes through to plain text.
std::string sniffContentType(std::string_view data) {
    data = data.substr(0, 512);
    std::string_view text = data;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\f'))
        text.remove_prefix(1);
    static constexpr std::array<std::string_view, 17> htmlTags = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    for (std::string_view tag : htmlTags) {
        // The tag must be followed by a space or '>', so "<b>" is HTML but "<bold>" is not. The
        // size test comes before the look at that next character.
        if (startsWithIgnoreCase(text, tag) && text.size() > tag.size() &&
            (text[tag.size()] == ' ' || text[tag.size()] == '>'))
            return "text/html; charset=utf-8";
    }
    if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
    if (data.starts_with("%PDF-")) return "application/pdf";
    if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
    // RIFF is a container shared by several formats, whose own name follows a four-byte length, at
    // offset 8. The size test comes first because substr throws when its start lies past the end.
    if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
    if (data.starts_with("BM")) return "image/bmp";
    // The length is given because the literal starts with a zero byte: read as a C string it would
    // be empty, and then any data would match.
    if (data.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    if (data.starts_with("PK\x03\x04")) return "application/zip";
    if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
    for (unsigned char c : data) {
        // Tab, line feed, form feed, carriage return and escape occur in text and pass, as do
        // bytes from 0x80 up, so UTF-8 stays text.
        if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

std::string formatHttpDate(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    // Fixed English names, as HTTP dates require; strftime would take them from the process's
    // locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    // tm_year counts from 1900, so 124 is printed as 2024.
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7], utc.tm_mday,
                  months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

// Tries the three date forms of HTTP in turn: the usual one, the older one with a full weekday and
// two-digit year, and that of C's asctime.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    std::string value(trim(text));
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
        // A fresh record for each format, so fields filled in by a failed attempt do not leak into
        // the next.
        std::tm utc{};
        const char* end = strptime(value.c_str(), format, &utc);
        // The format must use up the whole text, so trailing characters make it fail. timegm reads
        // the fields as UTC, where mktime would apply the local time zone.
        if (end && *end == '\0') return timegm(&utc);
    }
    return std::nullopt;
}

// A code not listed gives an empty view, so the caller must cope with a missing phrase. The views
// refer to literals and stay valid for the life of the program.
std::string_view statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}
