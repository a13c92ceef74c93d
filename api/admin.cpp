#include "api/admin.h"

#include "ami/provisioning.h"
#include "ami/session.h"
#include "cloud/relay.h"
#include "core/config_files.h"
#include "core/config_keys.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "core/uuid.h"
#include "onboarding/assignment.h"
#include "store/extensions.h"
#include "store/userextensions.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace {

// The role a user gets when the request names none.
constexpr const char* kDefaultRole = "guest";
// The role that may use these requests.
constexpr const char* kAdminRole = "admin";
// The first and last number "assign_or_add_extension" may create on its own: above the
// short numbers the role ranges and hand-made extensions usually take, at most six digits.
constexpr long long kFirstFreeNumber = 500;
constexpr long long kLastFreeNumber = 999999;
// Without a configured limit a user added here holds one extension.
constexpr const char* kMaxExtensionsKey = configkey::maxExtensionCountPerUser;
constexpr long long kDefaultMaxExtensions = 1;
// Stands in for the names of a user added without any.
constexpr const char* kUnknownName = "Unknown";
// The home page of a user added without one: this server's console.
constexpr const char* kHomepagePort = ":8180";

// Held while "assign_or_add_extension" picks a free number and creates it in the PBX:
// two requests at once would otherwise pick the same number.
std::mutex freeNumberMutex;

std::string textMember(const Json& request, std::string_view key, const std::string& absent = {}) {
    return jsonTextMember(request, key).value_or(absent);
}

std::string withoutTrailingSpaces(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool isAdminInMemory(const std::string& name) {
    auto found = findUser(name);
    return found && found->user.Roleid == kAdminRole;
}

// The administrator test of "admin_add_user" and "admin_edit_user". The name is only
// checked for length when the request is complete (`admin`, `username` and, for adding,
// `upsert`); the role decides in every case.
Result<> requireAdminInMemory(const Json& request, bool upsertNeeded) {
    auto admin = jsonTextMember(request, "admin");
    const std::string name = admin.value_or("");
    bool complete = admin && jsonTextMember(request, "username") && (!upsertNeeded || jsonBoolMember(request, "upsert"));
    if (complete && !usernameInputValidation(name)) return fail("500.1 username " + name + " does not pass validation.");
    if (!isAdminInMemory(name)) {
        Log(DEBUG, "admin request refused: not an administrator:", name);
        return fail("500.2: UNAUTHORIZE admin " + name);
    }
    return {};
}

// A number that may be bound: one the directory already has, or one the PBX may be asked
// to create. Anything else would end up in the PBX's configuration as given.
bool isBindableNumber(const std::string& number) {
    return findExtension(number).has_value() || (extensionInputValidation(number) && isProvisionableExtension(number));
}

Result<> refusedNumber(const std::string& number) { return fail("extension " + number + " does not pass validation."); }

Result<> bindingFailed(const std::string& number, const std::string& username) {
    return fail("extension " + number + " could not be bound to user " + username + ".");
}

// The configured value of max_extension_count_per_user; when the key is missing, "1" is
// stored and the configuration file written first.
std::string maxExtensionsSetting() {
    std::optional<std::string> value;
    {
        auto lock = lockStateExclusive();
        StringTable& config = coreState().config;
        auto it = config.find(kMaxExtensionsKey);
        if (it != config.end()) {
            value = it->second;
        } else {
            config[kMaxExtensionsKey] = std::to_string(kDefaultMaxExtensions);
        }
    }
    if (value) return *value;
    Log(DEBUG, "admin: storing", kMaxExtensionsKey, kDefaultMaxExtensions);
    writeFileConfig();
    return std::to_string(kDefaultMaxExtensions);
}

long long maxExtensionsPerUser() {
    const std::string text = maxExtensionsSetting();
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return kDefaultMaxExtensions;
    return value;
}

std::optional<std::string> secretWithoutHyphens() {
    auto uuid = newUuidV4();
    if (uuid) std::erase(*uuid, '-');
    return uuid;
}

// The wanted numbers of "admin_edit_user": one per line, blanks around a number and
// blank lines ignored, each number once, in the given order.
std::vector<std::string> wantedNumbers(const std::string& exten) {
    std::vector<std::string> numbers;
    for (const std::string& line : splitOn(exten, '\n')) {
        std::string number(trimAsciiSpace(line));
        if (!number.empty() && std::find(numbers.begin(), numbers.end(), number) == numbers.end())
            numbers.push_back(std::move(number));
    }
    return numbers;
}

// The lowest number of the free-number span that no extension in the directory uses.
std::optional<std::string> lowestFreeNumber() {
    std::set<std::string> used;
    for (const Extension& extension : allExtensions()) used.insert(extension.Number);
    for (long long n = kFirstFreeNumber; n <= kLastFreeNumber; ++n) {
        std::string number = std::to_string(n);
        if (!used.contains(number)) return number;
    }
    return std::nullopt;
}

bool isBoundTo(const std::string& username, const std::string& number) {
    for (const UserExtension& binding : allUserExtensions())
        if (binding.Username == username && binding.Extension == number) return true;
    return false;
}

// Step 5 of adding a user: the extension asked for, within the user's limit. With
// `upsert` the new binding takes the place of the user's first one, which goes only once
// the new one is in place, so a failed creation leaves the user's extension as it was.
Result<> bindRequestedExtension(const User& user, const std::string& exten, bool upsert) {
    const long long limit = maxExtensionsPerUser();
    auto current = findAllUserExtensions(user.Username);
    if (!current) return fail(current.error().message);
    if (static_cast<long long>(current->size()) >= limit) {
        Log(DEBUG, "admin_add_user:", user.Username, "holds", current->size(), "extensions, the limit is", limit);
        return {};
    }
    std::optional<UserExtension> bound =
        exten == "auto" ? createUserExtensionForUser(user) : createUserExtensionIfNeeded(user, exten);
    if (!bound) {
        logRed("admin_add_user: no extension " + exten + " for " + user.Username);
        return bindingFailed(exten, user.Username);
    }
    Log(DEBUG, "admin_add_user: bound", user.Username, bound->Extension);
    if (upsert && !current->empty() && current->front().Extension != bound->Extension) {
        const std::string& replaced = current->front().Extension;
        Log(DEBUG, "admin_add_user: replacing", replaced);
        if (auto removed = deleteUserExtension(user.Username, replaced); !removed)
            return fail(removed.error().message);
    }
    return {};
}

struct NewUser {
    std::string username;
    std::string firstname;
    std::string lastname;
    std::string name;
    std::string phonenumber;
    std::string photo;
    std::string roleid;
    std::string homepageurl;
};

Result<User> doAdminAddUser(NewUser wanted, bool upsert, const std::string& exten) {
    std::optional<IndexedUser> existing = findUser(wanted.username);
    User user;
    if (existing && !upsert) {
        Log(DEBUG, "admin_add_user:", wanted.username, "exists; nothing changed");
        return existing->user;
    }
    if (existing) {
        user = existing->user;
    } else {
        std::string email = wanted.username;
        RelayTable cloud = httpGetUserName(wanted.username);
        if (cloud.contains("username")) {
            if (auto it = cloud.find("email"); it != cloud.end()) email = it->second;
            if (auto it = cloud.find("photo"); it != cloud.end()) wanted.photo = it->second;
        }
        IndexedUser created = createUser(wanted.firstname, wanted.lastname, wanted.name, wanted.username, email,
                                         wanted.roleid, wanted.photo, wanted.phonenumber, wanted.homepageurl);
        if (created.index < 0) return fail("10794.6: There was an error creating user " + wanted.username + ".");
        user = created.user;
    }
    if (!exten.empty())
        if (auto bound = bindRequestedExtension(user, exten, upsert); !bound) return std::unexpected(bound.error());
    return user;
}

// Creates the wanted numbers the directory lacks and binds every one; a number the PBX
// did not create is skipped and reported once the others are done.
Result<> bindWantedNumbers(const std::string& username, const std::vector<std::string>& missing) {
    (void)maxExtensionsSetting();
    std::optional<IndexedUser> user = findUser(username);
    const std::string displayname = user ? user->user.Name : std::string();
    std::vector<std::string> failed;
    for (const std::string& number : missing) {
        if (!findExtension(number)) {
            auto secret = secretWithoutHyphens();
            if (!secret || !amiAddPJSIPExtension(amiSession(), number, *secret, displayname)) {
                logRed("admin_edit_user: the PBX did not create " + number);
                failed.push_back(number);
                continue;
            }
        }
        if (!createUserExtension(username, number)) failed.push_back(number);
    }
    if (!failed.empty()) {
        std::string list;
        for (const std::string& number : failed) list += (list.empty() ? "" : ",") + number;
        return bindingFailed(list, username);
    }
    return {};
}

// Returns the user's e-mail address as it was before the change.
Result<std::string> doAdminEditUser(const std::string& username, const std::string& roleid, const std::string& exten,
                                    const std::string& firstname, const std::string& lastname) {
    if (auto loaded = dbLoadUserExtensions(); !loaded) return fail(loaded.error().message);
    std::optional<IndexedUser> found = findUser(username);
    if (!found) return fail("username " + username + " is invalid.");
    const std::vector<std::string> wanted = wantedNumbers(exten);
    for (const std::string& number : wanted)
        if (!isBindableNumber(number)) return std::unexpected(refusedNumber(number).error());

    if (auto updated = adminUpdateUser(username, roleid, firstname, lastname); !updated)
        return std::unexpected(updated.error());
    if (wanted.empty()) {
        Log(DEBUG, "admin_edit_user: removing every extension of", username);
        deleteUserExtensions(username);
        return found->user.Email;
    }

    auto current = findAllUserExtensions(username);
    if (!current) return fail(current.error().message);
    std::set<std::string> held;
    for (const UserExtension& binding : *current) {
        held.insert(binding.Extension);
        if (std::find(wanted.begin(), wanted.end(), binding.Extension) != wanted.end()) continue;
        Log(DEBUG, "admin_edit_user: unbinding", username, binding.Extension);
        if (auto removed = deleteUserExtension(username, binding.Extension); !removed)
            return fail(removed.error().message);
    }
    std::vector<std::string> missing;
    for (const std::string& number : wanted)
        if (!held.contains(number)) missing.push_back(number);
    if (!missing.empty())
        if (auto bound = bindWantedNumbers(username, missing); !bound) return std::unexpected(bound.error());
    return found->user.Email;
}

void sendEmailIfAsked(const std::string& to, const Json& request) {
    const std::string subject = textMember(request, "emailsubject");
    const std::string body = textMember(request, "emailbody");
    if (subject.empty() && body.empty()) return;
    Log(DEBUG, "admin: e-mail to", to);
    httpEmailNotify(to, subject, body);
}

}  // namespace

Result<User> httpAdminAddUser(const Json& request) {
    if (auto admin = requireAdminInMemory(request, true); !admin) return std::unexpected(admin.error());

    NewUser wanted;
    wanted.username = textMember(request, "username");
    wanted.firstname = textMember(request, "firstname");
    wanted.lastname = textMember(request, "lastname");
    wanted.phonenumber = textMember(request, "phonenumber");
    wanted.photo = textMember(request, "imageurl");
    wanted.roleid = textMember(request, "roleid", kDefaultRole);
    wanted.homepageurl =
        textMember(request, "homepageurl", "https://" + configValue(configkey::publicHostname) + kHomepagePort);
    const std::string exten = textMember(request, "exten");
    const bool upsert = jsonBoolMember(request, "upsert").value_or(false);
    Log(DEBUG, "httpAdminAddUser:", wanted.username, "role", wanted.roleid, "exten", exten, "upsert", upsert);

    // A number the PBX could not be given is refused before anything changes. The user
    // name is checked after the sign-up, as administrative clients know it: the cloud
    // service applies its own checks to what it is sent.
    if (!exten.empty() && exten != "auto" && !isBindableNumber(exten))
        return std::unexpected(refusedNumber(exten).error());

    const std::string fullName = withoutTrailingSpaces(wanted.firstname + " " + wanted.lastname);
    SignupProfile profile;
    profile.lastName = wanted.lastname;
    profile.dob = textMember(request, "dob");
    profile.sex = textMember(request, "gender");
    profile.address = textMember(request, "address");
    profile.phoneNumber = wanted.phonenumber;
    profile.imageUrl = wanted.photo;
    profile.tdroleid = wanted.roleid;
    httpTdAdminSignupUserIfNeeded(wanted.username, textMember(request, "password"), wanted.username,
                                  fullName.empty() ? kUnknownName : wanted.firstname, profile);

    if (!emailInputValidation(wanted.username))
        return fail("username " + wanted.username + " does not pass validation.");

    wanted.name = fullName.empty() ? kUnknownName : fullName;
    if (fullName.empty()) wanted.firstname = kUnknownName;
    Result<User> added = doAdminAddUser(wanted, upsert, exten);
    if (!added) {
        Log(DEBUG, "httpAdminAddUser failed:", added.error().message);
        return added;
    }
    sendEmailIfAsked(wanted.username, request);
    return added;
}

Result<> httpAdminEditUser(const Json& request) {
    if (auto admin = requireAdminInMemory(request, false); !admin) return admin;
    const std::string username = textMember(request, "username");
    const std::string roleid = textMember(request, "roleid", kDefaultRole);
    const std::string exten = textMember(request, "exten");
    Log(DEBUG, "httpAdminEditUser:", username, "role", roleid, "exten", exten);
    Result<std::string> email =
        doAdminEditUser(username, roleid, exten, textMember(request, "firstname"), textMember(request, "lastname"));
    if (!email) {
        Log(DEBUG, "httpAdminEditUser failed:", email.error().message);
        return std::unexpected(email.error());
    }
    sendEmailIfAsked(*email, request);
    return {};
}

bool httpAddAssignExtenResponse(const std::string& admin, const std::string& exten, const std::string& username) {
    Log(DEBUG, "httpAddAssignExtenResponse: admin", admin, "exten", exten, "to", username);
    if (!usernameInputValidation(admin) || !isAdminInMemory(admin)) return false;
    if (!usernameInputValidation(username)) return false;
    std::optional<IndexedUser> target = findUser(username);
    if (!target) return false;

    std::string number = exten;
    if (number.empty()) {
        std::lock_guard serial(freeNumberMutex);
        if (auto reusable = findReuseExtension()) {
            Log(DEBUG, "httpAddAssignExtenResponse: reusing", reusable->Number);
            assignExtension(*reusable, username);
            return true;
        }
        auto free = lowestFreeNumber();
        if (!free) {
            logRed("httpAddAssignExtenResponse: no free number left");
            return false;
        }
        auto secret = newUuidV4();
        if (!secret || !amiAddPJSIPExtension(amiSession(), *free, *secret, target->user.Name)) return false;
        if (!findExtension(*free)) return false;
        number = *free;
    } else {
        if (isBoundTo(username, number)) return true;
        if (!findExtension(number)) {
            if (!extensionInputValidation(number) || !isProvisionableExtension(number)) return false;
            auto secret = newUuidV4();
            if (!secret || !amiAddPJSIPExtension(amiSession(), number, *secret, target->user.Name)) return false;
            if (!findExtension(number)) return false;
        }
    }
    return createUserExtension(username, number).has_value();
}

ApiReply httpDeleteUserResponse(const Json& request) {
    auto admin = jsonTextMember(request, "admin");
    auto username = jsonTextMember(request, "username");
    if (!admin || !username || !isInrole(*admin, kAdminRole)) {
        Log(DEBUG, "httpDeleteUserResponse: refused");
        return apiStatus(200);
    }
    Log(DEBUG, "httpDeleteUserResponse:", *username);
    // The user leaves memory with the database row, so the user and its bindings stop
    // serving at once rather than at the next reload.
    if (findUser(*username)) {
        if (auto deleted = deleteUser(*username); !deleted) logRed("httpDeleteUserResponse: " + deleted.error().message);
    } else {
        dbDeleteUser(*username);
    }
    return apiStatus(200);
}

ApiReply httpAdminDeleteExtenResponse(const Json& request) {
    auto admin = jsonTextMember(request, "admin");
    auto exten = jsonTextMember(request, "exten");
    if (!admin || !exten || !isInrole(*admin, kAdminRole)) {
        Log(DEBUG, "httpAdminDeleteExtenResponse: refused");
        return apiStatus(200);
    }
    Log(DEBUG, "httpAdminDeleteExtenResponse:", *exten);
    if (auto deleted = dbDeleteExtension(*exten); !deleted) logRed("httpAdminDeleteExtenResponse: " + deleted.error().message);
    return apiStatus(200);
}

ApiReply httpAdminEditExtenResponse(const Json& request) {
    auto admin = jsonTextMember(request, "admin");
    auto exten = jsonTextMember(request, "exten");
    auto publicValue = jsonTextMember(request, "public_val");
    auto displayname = jsonTextMember(request, "displayname_val");
    if (!admin || !exten || (!publicValue && !displayname) || !isInrole(*admin, kAdminRole)) {
        Log(DEBUG, "httpAdminEditExtenResponse: refused");
        return apiStatus(500);
    }
    Log(DEBUG, "httpAdminEditExtenResponse:", *exten);
    // A step that fails is reported rather than answered as done.
    bool done = true;
    if (publicValue)
        if (auto set = dbExtensionSetPublic(*exten, *publicValue); !set) {
            logRed("httpAdminEditExtenResponse: " + set.error().message);
            done = false;
        }
    if (displayname)
        if (auto set = dbMyContactSetDisplayname(*exten, *displayname); !set) {
            logRed("httpAdminEditExtenResponse: " + set.error().message);
            done = false;
        }
    return apiStatus(done ? 200 : 500);
}
