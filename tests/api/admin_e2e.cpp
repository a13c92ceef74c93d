// The administrative requests of "/api" in the real binary: adding and editing users,
// binding extensions (created in the PBX stand-in when missing), deleting users and
// extensions, editing an extension; what each refuses and what it leaves behind in the
// database, the PBX, the cloud stand-in and config.json.
#include "tests/api/api_fixture.h"

#include "ami/ami_message.h"

#include <initializer_list>
#include <regex>
#include <set>

namespace {

// Add and edit results are compared as plain text and not parsed: the error follows the colon
// without quotes, and on success nothing follows it.
const std::string kOk = "{\"statusCode\":200,\"error\":}";
std::string failed(const std::string& error) { return "{\"statusCode\":500,\"error\":" + error + "}"; }

// Comparing the whole reply object with these also fails when an unexpected member is added to it.
const Json status200 = {{"statusCode", 200}};
const Json status500 = {{"statusCode", 500}};

// The status text of "admin_add_user" and "admin_edit_user" (the body is a JSON string).
std::string statusText(ApiServer& api, const Json& request) {
    Json reply = api.call(request);
    // A reply of another type is returned as descriptive text, so the failing comparison prints it
    // instead of get() throwing.
    return reply.is_string() ? reply.get<std::string>() : "not a string: " + reply.dump();
}

// The default administrator is filled in only when the member is absent, so a case can still pass
// a wrong name or a value that is not text, such as 7.
Json addUser(Json members) {
    members["type"] = "admin_add_user";
    if (!members.contains("admin")) members["admin"] = "admin@x.test";
    return members;
}

Json editUser(Json members) {
    members["type"] = "admin_edit_user";
    if (!members.contains("admin")) members["admin"] = "admin@x.test";
    return members;
}

// "username" is the administrator who asks, and "exten_to_username" is the user who receives the
// number. An empty exten leaves the choice of number to the server.
Json assign(const std::string& admin, const std::string& exten, const std::string& target) {
    return {{"type", "assign_or_add_extension"}, {"username", admin}, {"exten", exten}, {"exten_to_username", target}};
}

// The user's bound numbers in the database, sorted, comma-separated (a number bound
// twice shows twice).
std::string bindings(ApiServer& api, const std::string& username) {
    std::string rows = api.query("SELECT extension FROM userextensions WHERE username = '" + username +
                                 "' ORDER BY extension");
    std::string list;
    // Rows "200\n220\n" become "200,220," and then lose the last comma. A user without bindings
    // gives an empty string.
    for (char c : rows) list += c == '\n' ? ',' : c;
    if (!list.empty() && list.back() == ',') list.pop_back();
    return list;
}

// A missing row and an empty column both give "". Tests for a user's existence therefore ask for
// the username column, which is not empty in a stored user's row.
std::string userColumn(ApiServer& api, const std::string& username, const std::string& column) {
    std::string value = api.query("SELECT " + column + " FROM users WHERE username = '" + username + "'");
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// The cloud requests of one action, as parsed bodies.
std::vector<Json> cloudRequests(ApiServer& api, const std::string& action) {
    std::vector<Json> found;
    for (const CloudRequest& request : api.cloud().requests()) {
        // With exceptions switched off, a body that is not JSON parses to a discarded value.
        // is_object() is false for it, so it is skipped and does not end the test.
        Json body = Json::parse(request.body, nullptr, false);
        if (body.is_object() && body.value("action", "") == action) found.push_back(body);
    }
    return found;
}

// The Updateconfig actions the PBX received for an extension's sections.
std::vector<AmiMessage> updatesOf(ApiServer& api, const std::string& number) {
    // An action is matched by the category of its first change, which is either the number itself
    // or the number with "-auth". The tests expect three such actions for each extension the
    // server creates.
    std::vector<AmiMessage> found;
    for (const AmiHeaders& action : api.pbx()->actionsNamed("Updateconfig")) {
        AmiMessage message{action};
        std::string category = message.value("Cat-000000");
        if (category == number || category == number + "-auth") found.push_back(message);
    }
    return found;
}

// The SIP secret the PBX was given for a new extension.
std::string secretGiven(ApiServer& api, const std::string& number) {
    // The secret is the second change in the "-auth" section. If no such section was sent, the
    // "none" below matches neither secret format, so the check fails with a readable value.
    for (const AmiMessage& update : updatesOf(api, number))
        if (update.value("Cat-000000") == number + "-auth") return update.value("Value-000001");
    return "none";
}

bool isUuidText(const std::string& text) {
    // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b. With its hyphens it has 36 characters, so no text can satisfy both this check and
    // isHex32.
    return std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}
bool isHex32(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{32}")); }

// The file is read and parsed anew on each call, so a test sees what the server has written since
// it started.
Json configFile(ApiServer& api) { return Json::parse(api.home().readConfig()); }

// An empty email falls back to the username. Values are pasted into the statement as they are, so
// they must not contain a single quote; the closing semicolon lets several statements be joined
// with +.
std::string seedUser(const std::string& username, const std::string& role, const std::string& name = "",
                     const std::string& email = "") {
    return "INSERT INTO users (username, email, name, roleid, status) VALUES ('" + username + "', '" +
           (email.empty() ? username : email) + "', '" + name + "', '" + role + "', 1);";
}
std::string seedBinding(const std::string& username, const std::string& exten) {
    return "INSERT INTO userextensions (username, extension) VALUES ('" + username + "', '" + exten + "');";
}

// The custom PJSIP files with the section templates new extensions inherit, as the PBX
// has them.
std::vector<std::pair<std::string, std::string>> provisioningFiles() {
    // In Asterisk configuration "(!)" marks a section as a template, which defines no object of
    // its own and only serves sections that inherit from it.
    return {{"pjsip.aor_custom.conf", "[quillon-aor](!)\ntype=aor\nmax_contacts=5\n"},
            {"pjsip.auth_custom.conf", "[quillon-auth](!)\ntype=auth\nauth_type=userpass\n"},
            {"pjsip.endpoint_custom.conf", "[quillon-endpoints](!)\ntype=endpoint\ncontext=from-internal\n"},
            {"extensions_custom.conf", "[from-internal-custom]\n"}};
}

// One server per suite, over seeded users and bindings, whose PBX has the given
// extensions and can create new ones; each test starts with fresh stand-in records.
class AdminServerTest : public ::testing::Test {
protected:
    static void startServer(ApiServerOptions options, std::initializer_list<const char*> extensions) {
        // Each number becomes an endpoint the PBX already knows, with a caller ID such as "200
        // <200>". Binding one of these needs no Updateconfig.
        for (const char* number : extensions)
            options.endpoints.push_back({number, std::string(number) + " <" + number + ">"});
        options.asteriskFiles = provisioningFiles();
        api.start(options);
    }
    static void TearDownTestSuite() { api.stop(); }
    void SetUp() override {
        ASSERT_TRUE(api.ready()) << api.failure;
        api->cloud().reset();
        api->pbx()->reset();
    }

    // Both derived suites use this one object, since a static member of the base class is not
    // duplicated for each subclass. That works because GoogleTest runs suites one after another,
    // and each suite's teardown stops the server before the next one starts its own.
    static inline SuiteServer api;
};

// The tests share one database, so most edits are made on users set aside for one test: ed, tab,
// target and gone. A new test that changes a user should seed its own, or expectations elsewhere
// may shift.
class AdminApiTest : public AdminServerTest {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        // "ab" has the admin role but a name that fails validation, which separates the 500.1
        // error from the 500.2 one. Extension 200 is bound to both ed and other, so that unbinding
        // it from one user can be checked against the other.
        options.seedSql = seedUser("admin@x.test", "admin") + seedUser("ab", "admin") +
                          seedUser("emp@x.test", "employee") + seedUser("old@x.test", "customer", "Old Name") +
                          seedBinding("old@x.test", "210") + seedUser("ed@x.test", "employee", "Ed Old", "ed.old@x.test") +
                          seedBinding("ed@x.test", "200") + seedBinding("ed@x.test", "201") +
                          seedUser("tab@x.test", "employee") + seedUser("keep@x.test", "employee") +
                          seedUser("target@x.test", "employee", "Tara Get") + seedBinding("target@x.test", "220") +
                          seedUser("other@x.test", "employee") + seedBinding("other@x.test", "200") +
                          seedUser("gone@x.test", "employee") + seedBinding("gone@x.test", "230") +
                          "INSERT INTO extensions (number, displayname, public) VALUES ('240', 'Old', 'no'), "
                          "('250', 'Doomed', 'no');"
                          "INSERT INTO mycontacts (username, number, displayname) VALUES ('keep@x.test', '240', 'Old')";
        // Numbers left out of this list have to be created before they can be bound, as 202, 300
        // and 4321 are. 211, 212 and 221 are left out too, so a request that wrongly went ahead
        // would show up as an Updateconfig action.
        startServer(options, {"200", "201", "203", "210", "220", "230", "240", "250"});
    }
};

// config.json starts without the limit.
TEST_F(AdminApiTest, TheLimitDefaultsToOneAndIsWrittenToTheConfiguration) {
    // config.json lasts for the whole suite, so this holds only while no earlier test has caused
    // the limit to be written. Keep this test ahead of the others.
    ASSERT_FALSE(configFile(*api).contains("max_extension_count_per_user"));
    // old@x.test already holds 210: with the default limit it gets no second extension.
    EXPECT_EQ(statusText(*api, addUser({{"username", "old@x.test"}, {"exten", "211"}, {"upsert", true}})), kOk);
    // The limit is stored as the text "1", not as a number. The request above answers with success
    // even though the extension was not bound, so the bindings have to be checked separately.
    EXPECT_EQ(configFile(*api).value("max_extension_count_per_user", ""), "1");
    EXPECT_EQ(bindings(*api, "old@x.test"), "210");
    EXPECT_TRUE(api->pbx()->actionsNamed("Updateconfig").empty());
}

TEST_F(AdminApiTest, RefusedAddsAndEditsGetTheirErrorText) {
    struct Case {
        Json request;
        std::string error;
    };
    // The cases also fix the order of the checks. "ab" passes the role test, so without upsert the
    // request gets as far as bob's name and reports that. A missing username or an administrator
    // that is not text appears in the message as empty text, hence the two spaces in "username
    // does not". In a list only the bad line is named: "200\n2x0" reports 2x0.
    const std::vector<Case> cases = {
        // The administrator's name is tested only in a complete request; the role always.
        {addUser({{"admin", "ab"}, {"username", "new1@x.test"}, {"upsert", false}}),
         "500.1 username ab does not pass validation."},
        {addUser({{"admin", "ab"}, {"username", "bob"}}), "username bob does not pass validation."},
        {addUser({{"admin", "emp@x.test"}, {"username", "new1@x.test"}}), "500.2: UNAUTHORIZE admin emp@x.test"},
        {addUser({{"admin", "nobody@x.test"}, {"username", "new1@x.test"}}),
         "500.2: UNAUTHORIZE admin nobody@x.test"},
        {addUser({{"admin", 7}, {"username", "new1@x.test"}}), "500.2: UNAUTHORIZE admin "},
        {addUser({{"username", "bob"}}), "username bob does not pass validation."},
        {addUser({{"username", "a@b"}}), "username a@b does not pass validation."},
        {addUser({{"username", "a@b@cd"}}), "username a@b@cd does not pass validation."},
        {addUser({}), "username  does not pass validation."},
        // Numbers that could not be extensions never reach the PBX or the database.
        {addUser({{"username", "new1@x.test"}, {"exten", "12a"}}), "extension 12a does not pass validation."},
        {addUser({{"username", "new1@x.test"}, {"exten", "1234567890"}}),
         "extension 1234567890 does not pass validation."},
        {addUser({{"username", "new1@x.test"}, {"exten", "300]\n[x"}}),
         "extension 300]\n[x does not pass validation."},
        {editUser({{"admin", "ab"}, {"username", "keep@x.test"}}), "500.1 username ab does not pass validation."},
        {editUser({{"admin", "emp@x.test"}, {"username", "keep@x.test"}}), "500.2: UNAUTHORIZE admin emp@x.test"},
        {editUser({{"username", "nobody@x.test"}}), "username nobody@x.test is invalid."},
        {editUser({{"username", "keep@x.test"}, {"exten", "200\n2x0"}}), "extension 2x0 does not pass validation."},
        {editUser({{"username", "keep@x.test"}, {"exten", "-5"}}), "extension -5 does not pass validation."},
    };
    for (const Case& c : cases) EXPECT_EQ(statusText(*api, c.request), failed(c.error)) << c.request.dump();

    // Nothing was made here: no user, no PBX change, no edit. The cloud service heard of
    // the names that only failed the e-mail test (its sign-up comes first), never of a
    // refused administrator or number.
    EXPECT_EQ(userColumn(*api, "new1@x.test", "username"), "");
    std::multiset<std::string> signedUp;
    for (const Json& signup : cloudRequests(*api, "TDADMIN_SIGNUPUSER_IFNEEDED"))
        signedUp.insert(signup["data"].value("username", "?"));
    // A multiset is needed because bob is signed up twice, once for administrator "ab" and once
    // for the default one. The empty name comes from the request without a username.
    EXPECT_EQ(signedUp, (std::multiset<std::string>{"", "a@b", "a@b@cd", "bob", "bob"}));
    EXPECT_TRUE(api->pbx()->actionsNamed("Updateconfig").empty());
    // An edit without a roleid sets the role to guest, so finding employee here shows that the
    // refused edits did not reach the profile.
    EXPECT_EQ(userColumn(*api, "keep@x.test", "roleid"), "employee");
    // 200 is a valid number that the PBX has, yet "200\n2x0" bound nothing: the whole list is
    // validated before the first binding is made.
    EXPECT_EQ(bindings(*api, "keep@x.test"), "");
}

TEST_F(AdminApiTest, AddUserSignsUpCreatesBindsFromTheRoleRangeAndMails) {
    // The cloud's address and photo differ from the ones in the request, so the stored row shows
    // which source was used.
    api->cloud().configure(
        {{"username_reply", {{"username", "new@x.test"}, {"email", "cloud@x.test"}, {"photo", "cloud.png"}}}});
    Json request = addUser({{"username", "new@x.test"},
                            {"password", "pw-secret-9"},
                            {"firstname", "Ann"},
                            {"lastname", "Lee"},
                            {"dob", "2000-01-02"},
                            {"gender", "f"},
                            {"address", "1 Road"},
                            {"phonenumber", "555"},
                            {"imageurl", "mine.png"},
                            {"roleid", "customer"},
                            {"exten", "auto"},
                            {"emailsubject", "Welcome"},
                            {"emailbody", "Hello Ann"}});
    EXPECT_EQ(statusText(*api, request), kOk);

    auto signups = cloudRequests(*api, "TDADMIN_SIGNUPUSER_IFNEEDED");
    ASSERT_EQ(signups.size(), 1u);
    // Several members are renamed on the way to the cloud: gender becomes sex, roleid becomes
    // tdroleid, and imageurl becomes imageUrl. The request has no e-mail address, so the username
    // is sent as one.
    const Json& data = signups[0]["data"];
    EXPECT_EQ(data["username"], "new@x.test");
    EXPECT_EQ(data["password"], "pw-secret-9");
    EXPECT_EQ(data["email"], "new@x.test");
    EXPECT_EQ(data["firstName"], "Ann");
    EXPECT_EQ(data["lastName"], "Lee");
    EXPECT_EQ(data["dob"], "2000-01-02");
    EXPECT_EQ(data["sex"], "f");
    EXPECT_EQ(data["address"], "1 Road");
    EXPECT_EQ(data["phoneNumber"], "555");
    EXPECT_EQ(data["imageUrl"], "mine.png");
    EXPECT_EQ(data["tdroleid"], "customer");
    EXPECT_EQ(cloudRequests(*api, "GET_USERNAME").size(), 1u);

    // The cloud's e-mail address and photo win; the home page is this server's console.
    EXPECT_EQ(api->query("SELECT email, name, firstname, lastname, phonenumber, photo, roleid, status, homepageurl "
                         "FROM users WHERE username = 'new@x.test'"),
              "cloud@x.test\tAnn Lee\tAnn\tLee\t555\tcloud.png\tcustomer\t1\thttps://pbx.example.test:8180\n");
    // The customer range starts at 300, which the PBX did not have yet.
    EXPECT_EQ(bindings(*api, "new@x.test"), "300");
    EXPECT_EQ(updatesOf(*api, "300").size(), 3u);
    EXPECT_TRUE(isUuidText(secretGiven(*api, "300"))) << secretGiven(*api, "300");

    auto mails = cloudRequests(*api, "TD_EMAIL_NOTIFY");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["data"]["to"], "new@x.test");
    EXPECT_EQ(mails[0]["data"]["subject"], "Welcome");
    EXPECT_EQ(mails[0]["data"]["body"], "Hello Ann");
    // The password has to reach the cloud, as checked above, but must not appear in the server's
    // output.
    EXPECT_EQ(api->server().process().stdoutText().find("pw-secret-9"), std::string::npos);
}

TEST_F(AdminApiTest, AddUserDefaultsAndExistingUsers) {
    // No names, no role, no extension: "Unknown", a guest, nothing bound, no mail.
    EXPECT_EQ(statusText(*api, addUser({{"username", "plain@x.test"}})), kOk);
    // With no last name the full name is the default first name alone, without a trailing space.
    EXPECT_EQ(api->query("SELECT email, name, firstname, roleid FROM users WHERE username = 'plain@x.test'"),
              "plain@x.test\tUnknown\tUnknown\tguest\n");
    auto signups = cloudRequests(*api, "TDADMIN_SIGNUPUSER_IFNEEDED");
    ASSERT_EQ(signups.size(), 1u);
    EXPECT_EQ(signups[0]["data"]["firstName"], "Unknown");
    EXPECT_EQ(signups[0]["data"]["tdroleid"], "guest");
    EXPECT_TRUE(cloudRequests(*api, "TD_EMAIL_NOTIFY").empty());

    // An existing user without upsert: success, and neither profile nor bindings change.
    api->cloud().reset();
    // Success here does not mean that anything was stored: the user exists and the request lacks
    // upsert, so the new name and 212 are both dropped.
    EXPECT_EQ(statusText(*api, addUser({{"username", "old@x.test"}, {"firstname", "New"}, {"exten", "212"}})), kOk);
    EXPECT_EQ(userColumn(*api, "old@x.test", "name"), "Old Name");
    EXPECT_EQ(bindings(*api, "old@x.test"), "210");
    EXPECT_TRUE(cloudRequests(*api, "GET_USERNAME").empty());
    EXPECT_TRUE(api->pbx()->actionsNamed("Updateconfig").empty());
}

TEST_F(AdminApiTest, EditUserSetsRoleNamesAndTheExtensionList) {
    // The request sends no roleid, so ed drops from employee to guest; a caller who wants to keep
    // the role has to send it. The exten text is the complete wanted list, not an addition. Two
    // numbers end up bound although the limit in this suite is one, so the limit does not hold
    // back an edit.
    EXPECT_EQ(statusText(*api, editUser({{"username", "ed@x.test"},
                                         {"firstname", "Ed"},
                                         {"lastname", "New"},
                                         {"exten", "201\r\n202\r\n"},
                                         {"emailsubject", "Changed"}})),
              kOk);
    // 200 unbound, 201 kept, 202 created in the PBX with a 32-character secret and bound.
    EXPECT_EQ(bindings(*api, "ed@x.test"), "201,202");
    EXPECT_EQ(updatesOf(*api, "202").size(), 3u);
    EXPECT_TRUE(isHex32(secretGiven(*api, "202"))) << secretGiven(*api, "202");
    EXPECT_EQ(api->query("SELECT name, firstname, lastname, roleid FROM users WHERE username = 'ed@x.test'"),
              "Ed New\tEd\tNew\tguest\n");
    EXPECT_EQ(bindings(*api, "other@x.test"), "200");  // another user's binding of 200 stays

    // The mail goes to the address the user had; an empty body still sends the subject.
    auto mails = cloudRequests(*api, "TD_EMAIL_NOTIFY");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["data"]["to"], "ed.old@x.test");
    EXPECT_EQ(mails[0]["data"]["subject"], "Changed");

    // The new binding is in memory too: binding 202 again changes nothing.
    EXPECT_EQ(api->call(assign("admin@x.test", "202", "ed@x.test")), status200);
    // bindings() shows a number once per row, so a second row for 202 would read "201,202,202".
    EXPECT_EQ(bindings(*api, "ed@x.test"), "201,202");
}

TEST_F(AdminApiTest, EditUserExtensionListsSkipBlankLinesAndRepeats) {
    struct Case {
        std::string exten;
        std::string bound;
    };
    // Each case starts from the bindings of the one before, and the outcome is always the list
    // just sent. " 201 \n\n" is trimmed to 201 and drops 200. An empty or blank list unbinds
    // everything; it does not mean "leave as is", as the step from 203 to "" shows.
    const std::vector<Case> cases = {
        {"200\r\n201\r\n", "200,201"}, {" 201 \n\n", "201"}, {"203\n203\n", "203"},
        {"", ""},                      {"200", "200"},       {"\n \r\n", ""},
    };
    for (const Case& c : cases) {
        // The role is sent explicitly because leaving it out would turn the user into a guest.
        EXPECT_EQ(statusText(*api, editUser({{"username", "tab@x.test"}, {"roleid", "employee"}, {"exten", c.exten}})),
                  kOk)
            << c.exten;
        EXPECT_EQ(bindings(*api, "tab@x.test"), c.bound) << c.exten;
    }
    // 200, 201 and 203 are all known to the PBX from the start, so no case has a reason to create
    // an extension.
    EXPECT_TRUE(api->pbx()->actionsNamed("Updateconfig").empty());
}

TEST_F(AdminApiTest, AssignOrAddExtension) {
    struct Case {
        Json request;
        Json reply;
        std::string bound;  // target@x.test's numbers afterwards
    };
    // The bindings build up from case to case, so the order matters: refusals keep 220, then 200
    // and 4321 are added. The first four refusals are for the administrator's role, the
    // administrator's name, an unknown target and a target name that is not an address.
    const std::vector<Case> cases = {
        {assign("emp@x.test", "221", "target@x.test"), status500, "220"},
        {assign("ab", "221", "target@x.test"), status500, "220"},
        {assign("admin@x.test", "221", "nobody@x.test"), status500, "220"},
        {assign("admin@x.test", "221", "xy"), status500, "220"},
        {assign("admin@x.test", "220", "target@x.test"), status200, "220"},  // already bound: no second row
        {assign("admin@x.test", "1234567890", "target@x.test"), status500, "220"},
        {assign("admin@x.test", "+42", "target@x.test"), status500, "220"},
        {assign("admin@x.test", "12;3", "target@x.test"), status500, "220"},
        {assign("admin@x.test", "200", "target@x.test"), status200, "200,220"},  // shared with other@x.test
        {assign("admin@x.test", "4321", "target@x.test"), status200, "200,220,4321"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(api->call(c.request), c.reply) << c.request.dump();
        EXPECT_EQ(bindings(*api, "target@x.test"), c.bound) << c.request.dump();
    }
    EXPECT_EQ(bindings(*api, "other@x.test"), "200");
    // Only 4321 reached the PBX, with a full UUID as its secret.
    EXPECT_EQ(api->pbx()->actionsNamed("Updateconfig").size(), 3u);
    // The total above is also three, so these three are all the updates sent: neither the refused
    // numbers nor the already known 200 and 220 caused one.
    EXPECT_EQ(updatesOf(*api, "4321").size(), 3u);
    EXPECT_TRUE(isUuidText(secretGiven(*api, "4321"))) << secretGiven(*api, "4321");
}

TEST_F(AdminApiTest, DeleteUserTakesTheUserOutOfMemoryAndDatabase) {
    const std::vector<Json> ignored = {
        {{"type", "ADMIN_DELETE_USER"}, {"admin", "emp@x.test"}, {"username", "gone@x.test"}},
        {{"type", "ADMIN_DELETE_USER"}, {"admin", "nobody@x.test"}, {"username", "gone@x.test"}},
        {{"type", "ADMIN_DELETE_USER"}, {"admin", "admin@x.test"}, {"username", 5}},
        {{"type", "ADMIN_DELETE_USER"}, {"username", "gone@x.test"}},
    };
    // An ignored request gets the same 200 as a successful deletion, so only the database row
    // tells the two apart.
    for (const Json& request : ignored) {
        EXPECT_EQ(api->call(request), status200) << request.dump();
        EXPECT_EQ(userColumn(*api, "gone@x.test", "username"), "gone@x.test") << request.dump();
    }
    EXPECT_EQ(api->call({{"type", "ADMIN_DELETE_USER"}, {"admin", "admin@x.test"}, {"username", "gone@x.test"}}),
              status200);
    EXPECT_EQ(userColumn(*api, "gone@x.test", "username"), "");
    EXPECT_EQ(bindings(*api, "gone@x.test"), "");
    // The server forgot the user as well: adding it again stores it again.
    EXPECT_EQ(statusText(*api, addUser({{"username", "gone@x.test"}})), kOk);
    // This check carries the proof. If the server still held the user in memory, the add without
    // upsert would treat it as existing and report success without writing a row.
    EXPECT_EQ(userColumn(*api, "gone@x.test", "username"), "gone@x.test");
}

TEST_F(AdminApiTest, DeleteExtension) {
    // The second request sends the number 250 instead of the text "250" and is ignored. As with
    // users, the reply is 200 either way, so the row has to be looked up after each request.
    const std::vector<Json> ignored = {
        {{"type", "ADMIN_DELETE_EXTENSION"}, {"admin", "emp@x.test"}, {"exten", "250"}},
        {{"type", "ADMIN_DELETE_EXTENSION"}, {"admin", "admin@x.test"}, {"exten", 250}},
        {{"type", "ADMIN_DELETE_EXTENSION"}, {"exten", "250"}},
    };
    for (const Json& request : ignored) {
        EXPECT_EQ(api->call(request), status200) << request.dump();
        EXPECT_EQ(api->query("SELECT number FROM extensions WHERE number = '250'"), "250\n") << request.dump();
    }
    EXPECT_EQ(api->call({{"type", "ADMIN_DELETE_EXTENSION"}, {"admin", "admin@x.test"}, {"exten", "250"}}), status200);
    EXPECT_EQ(api->query("SELECT number FROM extensions WHERE number = '250'"), "");
}

TEST_F(AdminApiTest, EditExtension) {
    auto edit = [](Json members) {
        members["type"] = "ADMIN_EDIT_EXTENSION";
        if (!members.contains("admin")) members["admin"] = "admin@x.test";
        return members;
    };
    // The results of two queries are joined, so "no\nOld\n" means not public and a contact named
    // Old. The name is read from keep's contact list, which shows that renaming an extension also
    // updates the copy a user saved.
    auto state = [] {
        return api->query("SELECT public FROM extensions WHERE number = '240'") +
               api->query("SELECT displayname FROM mycontacts WHERE username = 'keep@x.test' AND number = '240'");
    };
    struct Case {
        Json request;
        Json reply;
        std::string state;  // public flag, then the contact's display name
    };
    // The cases run in order on the same extension. The first four are refused for having no value
    // to set, a flag that is not text, a caller who is not an administrator, and a number that is
    // not text. The two edits that follow each change one value and leave the other as it was.
    const std::vector<Case> cases = {
        {edit({{"exten", "240"}}), status500, "no\nOld\n"},
        {edit({{"exten", "240"}, {"public_val", 1}}), status500, "no\nOld\n"},
        {edit({{"admin", "emp@x.test"}, {"exten", "240"}, {"public_val", "yes"}}), status500, "no\nOld\n"},
        {edit({{"exten", 240}, {"public_val", "yes"}}), status500, "no\nOld\n"},
        {edit({{"exten", "240"}, {"public_val", "yes"}}), status200, "yes\nOld\n"},
        {edit({{"exten", "240"}, {"displayname_val", "Front desk"}}), status200, "yes\nFront desk\n"},
        // A number the directory does not have is not answered as edited.
        {edit({{"exten", "9999"}, {"public_val", "yes"}}), status500, "yes\nFront desk\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(api->call(c.request), c.reply) << c.request.dump();
        EXPECT_EQ(state(), c.state) << c.request.dump();
    }
}

// A server whose configuration allows three extensions per user, with a reusable
// extension (made by this server, bound to nobody) and the lowest free numbers taken.
class AdminLimitTest : public AdminServerTest {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        // The limit is given as text, the same form in which the server writes its own default.
        options.configMembers = ",\"max_extension_count_per_user\":\"3\"";
        options.seedSql = seedUser("admin@x.test", "admin") + seedUser("up@x.test", "employee", "Up User") +
                          seedBinding("up@x.test", "201") + seedUser("free@x.test", "employee", "Free User") +
                          "INSERT INTO extensions (number, displayname, source, secret) "
                          "VALUES ('7001', 'Spare', 'td', 'spare-secret')";
        startServer(options, {"201", "205", "500", "501", "7001"});
    }
};

TEST_F(AdminLimitTest, UpsertReplacesTheFirstBindingOnlyOnceTheNewOneStands) {
    // 205 takes the place of 201 and is not added beside it, even though the limit of three would
    // leave room for both.
    EXPECT_EQ(statusText(*api, addUser({{"username", "up@x.test"}, {"exten", "205"}, {"upsert", true}})), kOk);
    EXPECT_EQ(bindings(*api, "up@x.test"), "205");
    // A limit that is already configured must survive; the default is not written over it.
    EXPECT_EQ(configFile(*api).value("max_extension_count_per_user", ""), "3");

    // The PBX refuses new extensions: the request fails and the user keeps 205.
    api->pbx()->refuseAction("Updateconfig", "Permission denied");
    // 206 is not in the PBX, so binding it needs a creation, which is now refused. The user keeps
    // 205 only because the old binding is removed after the new one has succeeded; the reverse
    // order would leave the user with no extension.
    EXPECT_EQ(statusText(*api, addUser({{"username", "up@x.test"}, {"exten", "206"}, {"upsert", true}})),
              failed("extension 206 could not be bound to user up@x.test."));
    EXPECT_EQ(bindings(*api, "up@x.test"), "205");
    EXPECT_EQ(statusText(*api, editUser({{"username", "up@x.test"}, {"exten", "205\n207\n"}})),
              failed("extension 207 could not be bound to user up@x.test."));
    EXPECT_EQ(bindings(*api, "up@x.test"), "205");
    // This request reports the same kind of failure as a bare 500 without an error text.
    EXPECT_EQ(api->call(assign("admin@x.test", "208", "up@x.test")), status500);
    EXPECT_EQ(bindings(*api, "up@x.test"), "205");
}

TEST_F(AdminLimitTest, WithoutANumberAReusableExtensionComesFirstThenTheLowestFreeOne) {
    // The empty number asks the server to choose. It takes 7001, which exists in the PBX already,
    // so no Updateconfig may be sent.
    EXPECT_EQ(api->call(assign("admin@x.test", "", "free@x.test")), status200);
    EXPECT_EQ(bindings(*api, "free@x.test"), "7001");
    EXPECT_TRUE(api->pbx()->actionsNamed("Updateconfig").empty());

    // The same request now gives a different result: 7001 is bound, no spare is left, and the
    // server has to create the lowest free number.
    EXPECT_EQ(api->call(assign("admin@x.test", "", "free@x.test")), status200);
    EXPECT_EQ(bindings(*api, "free@x.test"), "502,7001");
    EXPECT_EQ(api->pbx()->actionsNamed("Updateconfig").size(), 3u);
    EXPECT_TRUE(isUuidText(secretGiven(*api, "502"))) << secretGiven(*api, "502");
}

}  // namespace
