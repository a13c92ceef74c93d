/*
 * Rewrites a failed answer after the page's own handler has produced it. withFramedErrors returns
 * a handler that runs the wrapped one, checks status, Accept header and content type in turn, and
 * passes path, status and body to framedErrorPage. That function looks up the way back in a fixed
 * table and builds the whole page as one string. Nothing is shared between requests but the
 * constant table and the wrapped handler.
 */
#include "console/error_frame.h"

#include <utility>

namespace {

// Holds views only, so an entry must point at text that outlives it, as string literals do.
struct BackLink {
    std::string_view prefix, href, label;
};

// Where each page's failure sends the administrator back to: the list it belongs to.
constexpr BackLink backLinks[] = {
    {routepath::addUserExtension, routepath::userExtensions, "user extensions"},
    {routepath::editUserExtension, routepath::userExtensions, "user extensions"},
    {routepath::deleteUserExtension, routepath::userExtensions, "user extensions"},
    {routepath::userExtensions, routepath::userExtensions, "user extensions"},
    {routepath::addUser, routepath::users, "users"},
    {routepath::editUser, routepath::users, "users"},
    {routepath::deleteUser, routepath::users, "users"},
    {routepath::users, routepath::users, "users"},
    {routepath::addExtension, routepath::extensions, "extensions"},
    {routepath::editExtension, routepath::extensions, "extensions"},
    {routepath::deleteExtension, routepath::extensions, "extensions"},
    {routepath::uploadExtensionAvatar, routepath::extensions, "extensions"},
    {routepath::extensions, routepath::extensions, "extensions"},
    {routepath::reload, routepath::extensions, "extensions"},
    {routepath::settings, routepath::settings, "settings"},
    {routepath::join, routepath::joinRequests, "join requests"},
    {routepath::deleteJoin, routepath::joinRequests, "join requests"},
};

BackLink backLinkFor(std::string_view path) {
    // The first match wins, and a prefix also matches longer paths. Where one prefix begins
    // another and the two lead to different lists, the longer one must stand first.
    for (const BackLink& link : backLinks)
        if (path.starts_with(link.prefix)) return link;
    // A path that no entry matches still gets a working link.
    return {routepath::root, routepath::root, "the dashboard"};
}

// A plain substring test, because browsers send text/html within a longer list of types; quality
// values are not weighed.
bool wantsHtml(const HttpRequest& request) { return request.header("Accept").find("text/html") != std::string::npos; }

}  // namespace

std::string framedErrorPage(std::string_view path, int status, std::string_view text) {
    // Removes one line end at most; further ones stay in the text.
    if (text.ends_with('\n')) text.remove_suffix(1);
    const BackLink back = backLinkFor(path);
    const std::string code = std::to_string(status);
    // The failure text is the only free-form part, so it is escaped; the rest is fixed markup, the
    // status number and entries of the table.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Error " +
           code + " · Tandrel</title>\n<link rel=\"stylesheet\" href=\"/static/console.css\">\n</head>\n"
           "<body class=\"page-error\">\n<header class=\"topbar\">\n"
           "<a class=\"brand\" href=\"/\"><span class=\"mark\">☎</span>Tandrel</a>\n"
           "<nav class=\"menu\"><a href=\"/\">Dashboard</a><a href=\"/users\">Users</a>"
           "<a href=\"/extensions\">Extensions</a><a href=\"/userextensions\">User extensions</a>"
           "<a href=\"/joinrequests\">Join requests</a><a href=\"/settings\">Settings</a>"
           "<a href=\"/about\">About</a></nav>\n</header>\n<main>\n"
           "<div class=\"page-head\"><div><h1>That did not work</h1><div class=\"sub\">Error " +
           code + "</div></div></div>\n<div class=\"card stack\">\n<p class=\"alert error\" role=\"alert\">" +
           htmlEscape(text) + "</p>\n<div class=\"actions\"><a class=\"btn primary\" href=\"" + std::string(back.href) +
           "\">← Back to " + std::string(back.label) +
           "</a></div>\n</div>\n</main>\n"
           "<footer>Tandrel console</footer>\n</body>\n</html>\n";
}

HttpHandler withFramedErrors(HttpHandler handler) {
    return [handler = std::move(handler)](const HttpRequest& request, HttpResponse& response) {
        // The handler must finish first, since the tests below judge the status, type and body it
        // left.
        handler(request, response);
        if (response.status < 400 || !wantsHtml(request)) return;
        // The prefix test lets a charset follow the type. JSON and HTML answers keep their body,
        // so a page that is already framed is not framed again.
        if (!response.headers.get("Content-Type").starts_with("text/plain")) return;
        // The text is passed as a view of the old body, which stays valid because the new page is
        // a separate string, complete before it is assigned.
        response.body = framedErrorPage(request.path, response.status, response.body);
        response.setHeader("Content-Type", "text/html; charset=utf-8");
    };
}
