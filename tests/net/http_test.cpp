/*
 * Pins down how raw request parts become a parsed request, and how response headers and escaped
 * text are written. The parsing tests hand a method, target, headers and body to makeHttpRequest
 * and read the result back through its query, cookie, form and file lookups. Bad paths and too
 * many fields make the whole call fail, while a broken multipart body still yields a request that
 * carries its problem in formError. The remaining tests call the response and text helpers
 * directly.
 */
#include "net/http.h"

#include <gtest/gtest.h>

namespace {

// Uses add for each pair, so a name given twice, such as the two Cookie lines below, stays two
// headers.
HttpHeaders headersOf(std::vector<std::pair<std::string, std::string>> items) {
    HttpHeaders headers;
    for (auto& [name, value] : items) headers.add(name, value);
    return headers;
}

TEST(HttpRequestParsing, TargetQueryCookiesAndForm) {
    auto request = makeHttpRequest(
        "POST", "/a%20b/c%2Fd?page=2&q=x+y%21&q=z&bad=%zz",
        headersOf({{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                   {"Cookie", "admin_auth=abc123; flash=\"hi\"; bad name=1"},
                   {"Cookie", "other=2"}}),
        "username=admin&password=p%40ss+word&page=body", "203.0.113.7", 50412);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->path, "/a b/c/d");
    // The raw path keeps %2F, which tells an escaped slash from a real separator; in the decoded
    // path above both are "/".
    EXPECT_EQ(request->rawPath, "/a%20b/c%2Fd");
    EXPECT_EQ(request->query.get("page"), "2");
    EXPECT_EQ(request->query.getAll("q"), (std::vector<std::string>{"x y!", "z"}));
    // A pair with a broken escape, bad=%zz, is dropped without failing the request. A broken
    // escape in the path does fail it, as the next test shows.
    EXPECT_FALSE(request->query.has("bad"));
    EXPECT_EQ(request->header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(request->cookie("admin_auth"), "abc123");
    EXPECT_EQ(request->cookie("flash"), "hi");
    EXPECT_EQ(request->cookie("other"), "2");
    EXPECT_FALSE(request->cookie("missing").has_value());
    EXPECT_EQ(request->postFormValue("password"), "p@ss word");
    EXPECT_EQ(request->formValue("page"), "body");  // the body wins over the query
    // The body has no "q", so the lookup falls back to the query and gives the first of its two
    // values.
    EXPECT_EQ(request->formValue("q"), "x y!");
    EXPECT_EQ(request->remoteAddr(), "203.0.113.7:50412");
}

TEST(HttpRequestParsing, BadPathEscapeIsAnError) {
    EXPECT_FALSE(makeHttpRequest("GET", "/a%2", {}, "").has_value());
    EXPECT_FALSE(makeHttpRequest("GET", "/a%g1", {}, "").has_value());
    EXPECT_FALSE(makeHttpRequest("GET", "nothing", {}, "").has_value());
    // A target in absolute form is cut down to its path and query; the IPv6 peer then needs
    // brackets so that its colons are not taken for the port's.
    auto absolute = makeHttpRequest("GET", "https://example.com/users?x=1", {}, "", "2001:db8::5", 443);
    ASSERT_TRUE(absolute.has_value());
    EXPECT_EQ(absolute->path, "/users");
    EXPECT_EQ(absolute->remoteAddr(), "[2001:db8::5]:443");
}

TEST(HttpRequestParsing, MultipartFieldsAndFiles) {
    // After C++ unescaping the file name still has doubled backslashes, the quoted-string form of
    // a Windows path. The image data holds a line that starts with "--" but is not the boundary,
    // so it must stay in the content.
    std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"username\"\r\n\r\n"
        "alice\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"image\"; filename=\"C:\\\\photos\\\\me.png\"\r\n"
        "Content-Type: image/png\r\n\r\n"
        "\x89PNG\r\n--not-a-boundary\r\n"
        "--XyZ--\r\n";
    auto request = makeHttpRequest("POST", "/upload",
                                   headersOf({{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}}), body);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->formError, "");
    EXPECT_EQ(request->formValue("username"), "alice");
    const UploadedFile* file = request->file("image");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileName, "me.png");
    EXPECT_EQ(file->contentType, "image/png");
    // The line break just before the closing boundary belongs to the boundary, so the content ends
    // without it.
    EXPECT_EQ(file->content, "\x89PNG\r\n--not-a-boundary");

    auto truncated = makeHttpRequest("POST", "/upload",
                                     headersOf({{"Content-Type", "multipart/form-data; boundary=XyZ"}}),
                                     "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end");
    ASSERT_TRUE(truncated.has_value());
    EXPECT_NE(truncated->formError, "");
}

TEST(HttpRequestParsing, FormsOfMoreThanTheFieldLimitAreRefused) {
    // Joins numbered fields, so fields(3) gives "f0=1&f1=1&f2=1".
    auto fields = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += (i ? "&f" : "f") + std::to_string(i) + "=1";
        return text;
    };
    // The parts all share the name "f", so the limit has to count parts and not distinct names.
    auto parts = [](std::size_t count) {
        std::string body;
        for (std::size_t i = 0; i < count; ++i) body += "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
        return body + "--B--\r\n";
    };
    const HttpHeaders form = headersOf({{"Content-Type", "application/x-www-form-urlencoded"}});
    const HttpHeaders multipart = headersOf({{"Content-Type", "multipart/form-data; boundary=B"}});
    struct Case {
        std::string what, target;
        HttpHeaders headers;
        std::string body;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"query at the limit", "/x?" + fields(formFieldLimit), {}, "", true},
        {"query over it", "/x?" + fields(formFieldLimit + 1), {}, "", false},
        {"form at the limit", "/x", form, fields(formFieldLimit), true},
        {"form over it", "/x", form, fields(formFieldLimit + 1), false},
        {"empty pairs are not fields", "/x", form, fields(formFieldLimit) + std::string(5000, '&'), true},
        {"multipart at the limit", "/x", multipart, parts(formFieldLimit), true},
        {"multipart over it", "/x", multipart, parts(formFieldLimit + 1), false},
    };
    for (const Case& c : cases) {
        auto request = makeHttpRequest("POST", c.target, c.headers, c.body);
        EXPECT_EQ(request.has_value(), c.accepted) << c.what;
        if (request) {
            // Each accepted case fills either the query or the form, and the other one is empty,
            // so the sum must equal the limit exactly. It also shows that nothing was cut off
            // silently.
            EXPECT_EQ(request->query.size() + request->postForm.size(), formFieldLimit) << c.what;
        } else {
            // The number is written out here, so a change of formFieldLimit has to be matched in
            // this text.
            EXPECT_EQ(request.error().message, "more than 1000 form fields") << c.what;
        }
    }
}

TEST(HttpResponseHelpers, CookiesErrorsAndRedirects) {
    HttpResponse response;
    setCookie(response, Cookie{.name = "admin_auth", .value = "tok", .path = "/", .httpOnly = true});
    // A cookie of the same name is appended, not replaced. Max-Age=0 tells the browser to delete
    // the cookie, and it must differ from an unset maxAge, which writes no attribute, as the first
    // cookie shows.
    setCookie(response, Cookie{.name = "admin_auth", .value = "", .path = "/", .maxAge = 0});
    // The semicolon would end the value in the header, so it is dropped; the blank is kept by
    // quoting the value.
    setCookie(response, Cookie{.name = "flash", .value = "a b;c", .path = "/"});
    EXPECT_EQ(response.headers.getAll("set-cookie"),
              (std::vector<std::string>{"admin_auth=tok; Path=/; HttpOnly", "admin_auth=; Path=/; Max-Age=0",
                                        "flash=\"a bc\"; Path=/"}));
    httpError(response, "Method not allowed", 405);
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.body, "Method not allowed\n");
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    httpRedirect(response, "/users");
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(response.headers.get("Location"), "/users");
}

TEST(HttpText, EscapingDatesAndSniffing) {
    EXPECT_EQ(queryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
    EXPECT_EQ(pathEscape("a b/c?.txt"), "a%20b/c%3F.txt");
    EXPECT_EQ(htmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // The two older date forms must be read as the same second, with the two-digit year 94 taken
    // as 1994.
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_FALSE(parseHttpDate("yesterday").has_value());
    EXPECT_EQ(sniffContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
    EXPECT_EQ(sniffContentType("{\"a\":1}"), "text/plain; charset=utf-8");
    // The explicit length matters: built from the bare literal, the string would end at the first
    // zero byte and be empty.
    EXPECT_EQ(sniffContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

}  // namespace
