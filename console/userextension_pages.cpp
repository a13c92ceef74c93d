/*
 * Serves the admin pages that list, add, edit and delete bindings between a username and an
 * extension, plus a JSON lookup of usernames by prefix. Add and edit gather their messages in one
 * list: missing fields, an extension already bound, then parties the server does not know. An
 * empty list lets the database write go ahead, and after it come the reload, the flash message and
 * the redirect to the list. A helper that returns false has already filled the response, so its
 * caller just returns.
 */
#include "console/userextension_pages.h"

#include "console/page_common.h"
#include "console/session.h"
#include "console/templates.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "net/route_paths.h"
#include "net/routes.h"
#include "pbxconf/reload.h"
#include "store/db.h"
#include "store/extension_admin.h"
#include "store/userextensions.h"
#include "store/users.h"

namespace {

constexpr std::string_view usernameRequired = "Username is required.";
constexpr std::string_view extensionRequired = "Extension is required.";
constexpr std::string_view extensionTaken = "This extension is already assigned to another username.";

// The first two validation messages, in their order.
// A binding names a user and an extension this server knows, unless the form says to
// save it anyway (an extension the PBX has yet to report, a user added later). The
// messages, or none; false (answered) when the database could not tell.
bool unknownParties(HttpResponse& response, const HttpRequest& request, const std::string& username,
                    const std::string& extension, std::vector<std::string>& errors) {
    // Exactly "yes" skips both lookups, so the database is not asked here. The callers' own checks
    // for missing fields and taken extensions still apply.
    if (request.formValue("anyway") == "yes") return true;
    // An empty value is passed over, here and for the extension below, because missingFields has
    // already reported it and a second message would only repeat the point.
    if (!username.empty()) {
        auto user = dbGetUser(username);
        // dbGetUser reports an absent user as an error of kind NotFound. That kind becomes a form
        // message further down; another kind means the question went unanswered, so the request
        // ends with 500.
        if (!user && user.error().kind != ErrorKind::NotFound) {
            httpError(response, "DB error: " + user.error().message, 500);
            return false;
        }
        if (!user) errors.push_back("There is no user named " + username + ".");
    }
    if (!extension.empty()) {
        auto found = dbFindExtensionAdmin(extension);
        // This lookup has two levels, unlike dbGetUser: the outer test is a failed query, and the
        // inner one, below, is a query that worked but found no such extension.
        if (!found) {
            httpError(response, "DB error: " + found.error().message, 500);
            return false;
        }
        if (!*found) errors.push_back("There is no extension " + extension + ".");
    }
    return true;
}

// Starts the error list for both forms. Both fields are tested, so a blank form shows both
// messages at once, the username's first.
std::vector<std::string> missingFields(const std::string& username, const std::string& extension) {
    std::vector<std::string> errors;
    if (username.empty()) errors.emplace_back(usernameRequired);
    if (extension.empty()) errors.emplace_back(extensionRequired);
    return errors;
}

// Rebuilds the in-memory view after a change; its failure is traced and the page goes on.
void reloadAfterChange(std::string_view page) {
    // The database already holds the change at this point, so a failed reload does not turn the
    // request into an error; the administrator still gets the success message.
    if (auto reloaded = reloadTandrel(); !reloaded) Log(DEBUG, page, ": reload failed:", reloaded.error().message);
}

}  // namespace

void userExtensionsPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    const std::int64_t page = listPageNumber(request);
    const std::string search = request.query.get("search");
    const std::string username = request.query.get("username");
    // Page 1 starts at offset 0, and page 3 skips two full pages of listPageSize rows.
    const long long limit = listPageSize, offset = (page - 1) * listPageSize;
    auto rows = dbBindingsPage({.search = search, .username = username, .limit = limit, .offset = offset});
    if (!rows) {
        httpError(response, "DB query error: " + rows.error().message, 500);
        return;
    }
    OrderedJson bindings = OrderedJson::array();
    for (const UserExtension& b : *rows)
        bindings.push_back(
            {{"Username", b.Username}, {"Extension", b.Extension}, {"Extenpassword", ""}, {"Groupid", b.Groupid}});
    OrderedJson record = {{"UserExtensions", bindings}};
    // Receives the number of rows this page really got, which is not a total over all pages.
    addPaging(record, page, rows->size());
    // The two filters go back to the template, so the page can show what the rows were narrowed
    // by.
    record["Search"] = search;
    record["UsernameParam"] = username;
    renderPage(request, response, "userextensions", templateData(record));
}

void addUserExtensionPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    // Any method but POST shows the form. A "username" in the query fills that field in advance,
    // so a link can open the page for a given user.
    if (request.method != "POST") {
        OrderedJson record = {{"Errors", OrderedJson::array()},
                              {"Form", {{"Username", request.query.get("username")}}}};
        renderPage(request, response, "adduserextension", templateData(record));
        return;
    }
    const std::string username = trimmedFormValue(request, "username");
    const std::string extension = trimmedFormValue(request, "extension");
    const std::string groupid = trimmedFormValue(request, "groupid");
    std::vector<std::string> errors = missingFields(username, extension);
    // An empty extension is not looked up: missingFields has reported it, and "already assigned"
    // would make no sense for it.
    if (!extension.empty()) {
        auto bound = dbExtensionBound(extension);
        if (!bound) {
            httpError(response, "DB error: " + bound.error().message, 500);
            return;
        }
        if (*bound) errors.emplace_back(extensionTaken);
    }
    // Counted before unknownParties adds to the list, so that "Unknown" below is true only when
    // its messages are the sole ones. A free extension with an unknown user gives checked 0 and
    // one error, so Unknown is true; a missing extension gives checked 1, so Unknown is false.
    // This tells the template when "anyway" alone would clear the errors.
    const size_t checked = errors.size();
    if (!unknownParties(response, request, username, extension, errors)) return;
    if (!errors.empty()) {
        OrderedJson record = {
            {"Errors", errors},
            {"Unknown", checked == 0},
            {"Form", {{"Username", username}, {"Extension", extension}, {"Groupid", groupid}}}};
        renderPage(request, response, "adduserextension", templateData(record));
        return;
    }
    // Reached only with an empty error list. The reload has to come after this insert, or the
    // in-memory view would be rebuilt without the new binding.
    if (auto inserted = dbAddBinding({username, extension, "", groupid}); !inserted) {
        httpError(response, "Insert error: " + inserted.error().message, 500);
        return;
    }
    Log(DEBUG, "addUserExtensionPage: bound", extension, "to", username);
    reloadAfterChange("addUserExtensionPage");
    setFlash(response, "Extension " + extension + " was bound to " + username + ".");
    httpRedirect(response, routepath::userExtensions);
}

void editUserExtensionPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    // Loaded before the method is looked at, because both the first display and a form shown again
    // with errors need the list of numbers.
    auto numbers = dbExtensionNumbers();
    if (!numbers) {
        httpError(response, "DB error loading extensions: " + numbers.error().message, 500);
        return;
    }
    OrderedJson available = OrderedJson::array();
    for (const std::string& number : *numbers) available.push_back(number);

    if (request.method != "POST") {
        auto found = dbGetBinding(request.query.get("username"), request.query.get("extension"));
        // A failed query and a pair that matches no row get the same 404; past this test, both
        // levels of the result can be dereferenced.
        if (!found || !*found) {
            httpError(response, "Record not found", 404);
            return;
        }
        const UserExtension& b = **found;
        // The pair is sent twice: the Original fields carry the row's present key through the
        // form, while Username and Extension are the values being edited.
        OrderedJson record = {{"Errors", OrderedJson::array()},
                              {"Form",
                               {{"OriginalUsername", b.Username},
                                {"Username", b.Username},
                                {"OriginalExtension", b.Extension},
                                {"Extension", b.Extension},
                                {"Groupid", b.Groupid}}},
                              {"AvailableExtensions", available}};
        renderPage(request, response, "edituserextension", templateData(record));
        return;
    }

    // The original pair is taken as sent, untrimmed, because it identifies the existing row; the
    // new values below are trimmed like those of the add page.
    const std::string originalUsername = request.formValue("original_username");
    const std::string originalExtension = request.formValue("original_extension");
    const std::string username = trimmedFormValue(request, "username");
    const std::string extension = trimmedFormValue(request, "extension");
    const std::string groupid = trimmedFormValue(request, "groupid");
    std::vector<std::string> errors = missingFields(username, extension);
    const UserExtension original{.Username = originalUsername, .Extension = originalExtension};
    // The original binding is passed along so that it can be left out of the search. Otherwise
    // changing just the group of a binding would report its own extension as taken.
    auto bound = dbExtensionBoundElsewhere(extension, original);
    if (!bound) {
        httpError(response, "DB error: " + bound.error().message, 500);
        return;
    }
    if (*bound) errors.emplace_back(extensionTaken);
    // The same count as on the add page: with 0 here, errors that follow come from unknownParties
    // alone, and the form is told so through "Unknown".
    const size_t checked = errors.size();
    if (!unknownParties(response, request, username, extension, errors)) return;
    if (!errors.empty()) {
        // The form is filled from the request rather than the database, so the entries survive,
        // and the original pair stays in it for the next attempt.
        OrderedJson record = {{"Errors", errors},
                              {"Unknown", checked == 0},
                              {"Form",
                               {{"OriginalUsername", originalUsername},
                                {"Username", username},
                                {"OriginalExtension", originalExtension},
                                {"Extension", extension},
                                {"Groupid", groupid}}},
                              {"AvailableExtensions", available}};
        renderPage(request, response, "edituserextension", templateData(record));
        return;
    }
    // The first argument says which row to change and the second what it becomes, so a binding can
    // move to another user or extension in one update.
    if (auto updated = dbUpdateBinding(original, {username, extension, "", groupid}); !updated) {
        httpError(response, "Update error: " + updated.error().message, 500);
        return;
    }
    Log(DEBUG, "editUserExtensionPage: saved", extension, "of", username);
    reloadAfterChange("editUserExtensionPage");
    setFlash(response, "The binding of extension " + extension + " to " + username + " was saved.");
    httpRedirect(response, routepath::userExtensions);
}

void deleteUserExtensionPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminPost(request, response)) return;
    // The list's remove buttons post the pair (a query with it is read as well).
    const std::string username = request.formValue("username");
    const std::string extension = request.formValue("extension");
    // Both halves are required, since one user may hold several extensions and a username alone
    // would not say which binding to remove.
    if (username.empty() || extension.empty()) {
        httpError(response, "Missing username or extension", 400);
        return;
    }
    if (auto deleted = dbDeleteBinding(username, extension); !deleted) {
        httpError(response, "Delete error: " + deleted.error().message, 500);
        return;
    }
    Log(DEBUG, "deleteUserExtensionPage: removed", extension, "from", username);
    reloadAfterChange("deleteUserExtensionPage");
    setFlash(response, "Extension " + extension + " is no longer bound to " + username + ".");
    httpRedirect(response, routepath::userExtensions);
}

void usernamestaAPI(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    const std::string prefix(trimAsciiSpace(request.query.get("q")));
    // A blank prefix answers an empty list without a query, instead of asking for names that start
    // with nothing.
    if (prefix.empty()) {
        httpJson(response, "[]");
        return;
    }
    auto found = dbUsernamesWithPrefix(prefix);
    if (!found) {
        httpError(response, "DB error: " + found.error().message, 500);
        return;
    }
    Json names = Json::array();
    for (const std::string& name : *found) names.push_back(name);
    // No match is sent as null, whereas a blank prefix above gives []. A caller has to accept both
    // as "no names".
    httpJson(response, names.empty() ? std::string("null") : encodeJson(names));
}

void registerUserExtensionPages() {
    registerRoute(routepath::userExtensions, userExtensionsPage);
    registerRoute(routepath::addUserExtension, addUserExtensionPage);
    registerRoute(routepath::editUserExtension, editUserExtensionPage);
    registerRoute(routepath::deleteUserExtension, deleteUserExtensionPage);
    registerRoute(routepath::usernamesta, usernamestaAPI);
}
