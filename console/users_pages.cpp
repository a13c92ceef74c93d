/*
 * Serves the admin pages that list, add, edit and delete users. Fields travel from the request
 * into a UserForm through the userFields table, and formUser turns that into the User record for
 * the store. A photo sent with either form is written to disk before the database row, because the
 * row holds the stored file's name. Successful changes end with a flash message and a redirect to
 * the list; a failed step answers the request and ends the handler.
 */
#include "console/users_pages.h"

#include "console/page_common.h"
#include "console/session.h"
#include "console/templates.h"
#include "console/user_photo.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "net/route_paths.h"
#include "net/routes.h"
#include "store/db.h"
#include "store/users.h"

#include <charconv>
#include <ctime>

namespace {

constexpr std::string_view notMultipart = "request Content-Type isn't multipart/form-data";

// Holds the fields as text, so a form shown again repeats what was entered, even a status that is
// no number. The conversion waits until formUser.
struct UserForm {
    std::string username, name, firstname, lastname, email, phonenumber, roleid, status, homepageurl;
};

// The form fields of the add and edit pages, with the keys of the re-shown form.
struct UserField {
    std::string_view field;
    std::string_view formKey;
    // A pointer to a member lets one loop read or write any UserForm field without naming it.
    std::string UserForm::*member;
};
// Drives both readUserForm and the form that renderAddUser shows again. A new field needs its row
// here and its member in UserForm, and also a line in formUser, which copies by name and would
// otherwise drop it.
constexpr UserField userFields[] = {
    {"username", "Username", &UserForm::username},          {"name", "Name", &UserForm::name},
    {"firstname", "Firstname", &UserForm::firstname},       {"lastname", "Lastname", &UserForm::lastname},
    {"email", "Email", &UserForm::email},                   {"phonenumber", "Phonenumber", &UserForm::phonenumber},
    {"roleid", "Roleid", &UserForm::roleid},                {"status", "Status", &UserForm::status},
    {"homepageurl", "Homepageurl", &UserForm::homepageurl},
};

// The add page trims its values; the edit page keeps them as sent, so a stored username with outer
// spaces is not altered on its way back.
enum class Trim { No, Yes };

UserForm readUserForm(const HttpRequest& request, Trim trim) {
    UserForm form;
    for (const UserField& f : userFields) {
        std::string value = request.formValue(f.field);
        form.*f.member = trim == Trim::Yes ? std::string(trimAsciiSpace(value)) : std::move(value);
    }
    return form;
}

// The status field as a number; anything but a decimal integer counts as 0.
long long statusNumber(const std::string& text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "12" gives 12 and "-1" gives -1, but "12x" and "1 " give
    // 0. So do an empty text, a leading "+" and a number too large for long long, which from_chars
    // reports as errors.
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// A User record as the templates see it on the list page.
OrderedJson listedUser(const User& u) {
    return {{"Username", u.Username}, {"Email", u.Email},       {"Name", u.Name},
            {"Firstname", u.Firstname}, {"Lastname", u.Lastname}, {"Phonenumber", u.Phonenumber},
            {"Status", u.Status},     {"Roleid", u.Roleid}};
}

// A User record as the templates see it on the edit page.
OrderedJson editedUser(const User& u) {
    return {{"Username", u.Username},   {"Email", u.Email},       {"Name", u.Name},
            {"Firstname", u.Firstname}, {"Lastname", u.Lastname}, {"Phonenumber", u.Phonenumber},
            {"Photo", u.Photo},         {"Status", u.Status},     {"Roleid", u.Roleid},
            {"Homepageurl", u.Homepageurl}};
}

// The form's columns as the record the store writes; the photo is the stored file's name.
User formUser(const UserForm& form, const std::string& photo) {
    User u;
    u.Username = form.username;
    u.Name = form.name;
    u.Firstname = form.firstname;
    u.Lastname = form.lastname;
    u.Email = form.email;
    u.Phonenumber = form.phonenumber;
    u.Roleid = form.roleid;
    u.Status = statusNumber(form.status);
    u.Photo = photo;
    u.Homepageurl = form.homepageurl;
    return u;
}

void renderAddUser(const HttpRequest& request, HttpResponse& response, const std::string& message,
                   const UserForm& entered) {
    OrderedJson form = OrderedJson::object();
    // Keys come from formKey, not from the request's field names: "roleid" is read from the
    // request but shown again as "Roleid".
    for (const UserField& f : userFields) form[std::string(f.formKey)] = entered.*f.member;
    OrderedJson record = {{"Errors", OrderedJson::array()}, {"Message", message}, {"Form", form}};
    renderPage(request, response, "adduser", templateData(record));
}

// The multipart parse of the add and edit forms; false when it has answered the request.
bool formParsed(const HttpRequest& request, HttpResponse& response) {
    std::string error = request.formError;
    // The header is looked at only when the parser reported nothing, so its own message wins. A
    // prefix test is needed because the real header goes on with a boundary parameter.
    if (error.empty() && !startsWithIgnoreCase(request.header("Content-Type"), "multipart/form-data"))
        error = std::string(notMultipart);
    if (error.empty()) return true;
    httpError(response, "Error parsing form: " + error, 400);
    return false;
}

// The photo that came with the form, stored; an empty name when none came. False when
// storing failed and the request has been answered.
bool storePhotoIfSent(const HttpRequest& request, HttpResponse& response, const std::string& username,
                      std::string& storedName) {
    const UploadedFile* photo = request.file("photo");
    // Browsers send a file part with an empty file name when no file was chosen, so that counts as
    // no photo. storedName is then left as the caller set it, which is empty.
    if (!photo || photo->fileName.empty()) return true;
    auto stored = storeUserPhoto(username, *photo, std::time(nullptr));
    if (!stored) {
        Log(DEBUG, "user photo for", username, "not stored:", stored.error().message);
        // The status is the one storeUserPhoto chose: 400 for a refused photo, 500 for a failure
        // on disk.
        httpError(response, stored.error().message, stored.error().status);
        return false;
    }
    storedName = *stored;
    return true;
}

}  // namespace

void usersPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    const std::int64_t page = listPageNumber(request);
    const std::string search = request.query.get("search");
    const long long limit = listPageSize, offset = (page - 1) * listPageSize;
    auto rows = dbUsersPage(search, limit, offset);
    if (!rows) {
        httpError(response, "DB query error: " + rows.error().message, 500);
        return;
    }
    OrderedJson users = OrderedJson::array();
    for (const User& user : *rows) users.push_back(listedUser(user));
    // JoinRequests is a fixed empty list here; the key is present for the template, but no query
    // fills it.
    OrderedJson record = {{"JoinRequests", OrderedJson::array()}, {"Users", users}};
    addPaging(record, page, rows->size());
    record["Search"] = search;
    renderPage(request, response, "users", templateData(record));
}

void addUserPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    if (request.method != "POST") {
        // The first display uses the same function as a refused form, with an empty message and a
        // blank UserForm.
        renderAddUser(request, response, {}, {});
        return;
    }
    if (!formParsed(request, response)) return;
    const UserForm form = readUserForm(request, Trim::Yes);
    // Checked after trimming, so a username of spaces alone counts as missing.
    if (form.username.empty() || form.email.empty()) {
        renderAddUser(request, response, "Username and Email are required.", form);
        return;
    }
    // Asked before the photo is stored, so that a name already taken leaves no new file behind.
    auto taken = dbUsernameTaken(form.username);
    if (!taken) {
        httpError(response, "DB check error: " + taken.error().message, 500);
        return;
    }
    if (*taken) {
        renderAddUser(request, response, "Username already exists.", form);
        return;
    }
    std::string photo;
    // The photo comes first because the row needs its stored name; if storing fails, no user is
    // added.
    if (!storePhotoIfSent(request, response, form.username, photo)) return;
    auto inserted = dbAddUser(formUser(form, photo));
    if (!inserted) {
        httpError(response, "Insert error: " + inserted.error().message, 500);
        return;
    }
    Log(DEBUG, "addUserPage: added", form.username);
    setFlash(response, "User " + form.username + " was added.");
    httpRedirect(response, routepath::users);
}

void editUserPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    if (request.method != "POST") {
        auto user = dbGetUserDetails(request.query.get("username"));
        // An outer failure means the query went wrong, an empty inner value that no such user
        // exists. Both answer 404, and only the text after "User not found" differs.
        if (!user || !*user) {
            const std::string why = user ? std::string("no rows in result set") : user.error().message;
            httpError(response, "User not found: " + why, 404);
            return;
        }
        renderPage(request, response, "edituser", templateData(editedUser(**user)));
        return;
    }
    // A body that did not parse would otherwise save every field as empty.
    if (!request.formError.empty()) {
        httpError(response, "Error parsing form: " + request.formError, 400);
        return;
    }
    const UserForm form = readUserForm(request, Trim::No);
    std::string photo;
    // On a failure here the row stays as it was, since the update has not yet run.
    if (!storePhotoIfSent(request, response, form.username, photo)) return;
    auto updated = dbUpdateUserDetails(formUser(form, photo));
    if (!updated) {
        httpError(response, "Update error: " + updated.error().message, 500);
        return;
    }
    Log(DEBUG, "editUserPage: saved", form.username);
    setFlash(response, "User " + form.username + " was saved.");
    httpRedirect(response, routepath::users);
}

void deleteUserPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminPost(request, response, "Invalid method")) return;
    const std::string username = request.formValue("username");
    // Refused before the store is called, so a request without a username never becomes a delete.
    if (username.empty()) {
        httpError(response, "Missing username", 400);
        return;
    }
    auto deleted = dbDeleteUserRow(username);
    if (!deleted) {
        httpError(response, "Delete error: " + deleted.error().message, 500);
        return;
    }
    Log(DEBUG, "deleteUserPage: deleted", username);
    setFlash(response, "User " + username + " was deleted.");
    httpRedirect(response, routepath::users);
}

void registerUsersPages() {
    registerRoute(routepath::users, usersPage);
    registerRoute(routepath::addUser, addUserPage);
    registerRoute(routepath::editUser, editUserPage);
    registerRoute(routepath::deleteUser, deleteUserPage);
}
