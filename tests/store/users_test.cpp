// Users against a real database: the table and the rows stay in step, deletion tells
// the user's apps, missed calls count once per call, and the input checks.
#include "core/state.h"
#include "store/db.h"
#include "store/registered.h"
#include "store/user_hooks.h"
#include "store/userextensions.h"
#include "store/users.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <thread>

namespace {

// Calls the user store and then checks the two places a user lives: the table in memory, through
// findUser, isKnownUsername and userCount, and the database rows, through raw SQL in userColumn
// and count. Rows written with exec bypass memory until dbLoadUsers runs, and several tests use
// that gap to tell which side a function reads or writes. The deletion tests add a FakeHub whose
// hooks record what would be sent to devices. The last tests need no database and check the JSON
// form of a user and the input rules.
class UsersTest : public UserStoreTest {
protected:
    // The host name is process-wide state that DeleteUserTest sets, so it is cleared here under
    // the exclusive lock. The inner block ends the lock's scope before the base teardown runs.
    void TearDown() override {
        {
            auto lock = lockStateExclusive();
            coreState().hostname.clear();
        }
        UserStoreTest::TearDown();
    }

    // Gives the column's text when exactly one row matches, otherwise a marker such as "<0 rows>",
    // so a failed comparison shows why. The column name is joined into the SQL because a
    // placeholder can stand only for a value; the username is bound.
    static std::string userColumn(const std::string& username, const std::string& column) {
        auto rows = query("SELECT " + column + " FROM users WHERE username = ?", {username});
        return rows.size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
    }
    // Reads the first cell of the first row, so the statement must select a number there; an empty
    // result gives 0.
    static size_t count(const std::string& sql, const DbParams& params = {}) {
        auto rows = query(sql, params);
        return rows.empty() ? 0 : std::stoul(rows[0][0]);
    }
};

TEST_F(UsersTest, CreateUserStoresOnceAndKeepsTheFirstRecord) {
    auto first = createUser("Ann", "Lee", "Ann Lee", "ann", "ann@example.com", "customer", "ann.png", "555", "https://a");
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(first.user.Status, 1);
    EXPECT_EQ(first.user.Name, "Ann Lee");
    EXPECT_FALSE(first.user.Ver.empty());

    // Same username, but every other argument differs: the call must return the existing entry at
    // index 0 and change neither memory nor the row.
    auto second = createUser("X", "Y", "X Y", "ann", "other@example.com", "admin", "", "", "");
    EXPECT_EQ(second.index, 0);
    EXPECT_EQ(second.user, first.user);
    EXPECT_EQ(userCount(), 1u);

    // One row, with the first address; reloading gives back every column.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1u);
    EXPECT_EQ(userColumn("ann", "email"), "ann@example.com");
    ASSERT_TRUE(dbLoadUsers());
    auto loaded = findUser("ann");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->user, first.user);
}

// Eight threads race on the name "same" and each also adds a name of its own, so 1 + 8 = 9 entries
// and 9 rows must remain.
TEST_F(UsersTest, ConcurrentCreatesOfOneNameMakeOneEntryAndOneRow) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            createUser("", "", "N", "same", "same" + std::to_string(i) + "@example.com", "customer", "", "", "");
            // The eight own users share one address, so the count of 9 also shows that an address
            // may repeat between users.
            createUser("", "", "N", "own" + std::to_string(i), "own@example.com", "customer", "", "", "");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(userCount(), 9u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 9u);
    // Which thread wins is a matter of timing, so the test asks only that the row and the entry in
    // memory hold the same winner's address.
    EXPECT_EQ(userColumn("same", "email"), findUser("same")->user.Email);
}

TEST_F(UsersTest, LookupsHandOutCopies) {
    createUser("", "", "Bob", "bob", "bob@example.com", "admin", "", "", "");
    createUser("", "", "Cy", "cy", "cy@example.com", "customer", "", "", "");
    createUser("", "", "Di", "di", "di@example.com", "admin", "", "", "");
    // The names come back in the order of creation, and both the role and the username are
    // compared with regard to case.
    EXPECT_EQ(usernamesWithRole("admin"), (std::vector<std::string>{"bob", "di"}));
    EXPECT_TRUE(usernamesWithRole("Admin").empty());
    EXPECT_TRUE(isKnownUsername("cy"));
    EXPECT_FALSE(isKnownUsername("CY"));

    auto copy = findUser("cy");
    ASSERT_TRUE(copy);
    // The index is the zero-based place in the table; cy was created second.
    EXPECT_EQ(copy->index, 1);
    copy->user.Name = "changed";
    EXPECT_EQ(findUser("cy")->user.Name, "Cy");
}

TEST_F(UsersTest, AdminUpdateUserKeepsStoredProfileAndCounters) {
    exec("INSERT INTO users (username, email, name, phonenumber, photo, homepageurl, roleid, status) "
         "VALUES ('bob', 'bob@example.com', 'B', '+1555', 'bob.jpg', 'https://home', 'customer', 1)");
    ASSERT_TRUE(dbLoadUsers());
    // Counted in the database only, after the table was loaded.
    exec("UPDATE users SET missed = 4, misseduniqueid = 'U9' WHERE username = 'bob'");

    // Memory still holds the counter as it was before the UPDATE above. Writing the whole record
    // back would overwrite the 4 and 'U9', so the update has to leave those columns alone.
    ASSERT_TRUE(adminUpdateUser("bob", "employee", "Bob", "Smith"));

    auto bob = findUser("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->user.Name, "Bob Smith");
    EXPECT_EQ(bob->user.Roleid, "employee");
    EXPECT_EQ(bob->user.Phonenumber, "+1555");
    EXPECT_EQ(bob->user.Photo, "bob.jpg");
    EXPECT_EQ(bob->user.Homepageurl, "https://home");

    // The full name is built from the two parts, "Bob" and "Smith", and the row must carry the
    // same ver as the entry in memory.
    auto row = query("SELECT name, firstname, lastname, roleid, phonenumber, photo, homepageurl, missed, "
                     "misseduniqueid, ver FROM users WHERE username = 'bob'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (std::vector<std::string>{"Bob Smith", "Bob", "Smith", "employee", "+1555", "bob.jpg",
                                                "https://home", "4", "U9", bob->user.Ver}));
}

TEST_F(UsersTest, AdminUpdateUserErrors) {
    auto unknown = adminUpdateUser("nobody", "admin", "N", "B");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "username nobody is invalid.");

    createUser("", "", "Eve", "eve", "eve@example.com", "customer", "", "", "");
    // Without the table the write must fail, while eve is still found in memory; that reaches the
    // second error, not the one for an unknown name.
    exec("DROP TABLE users");
    auto failed = adminUpdateUser("eve", "admin", "Eve", "Ng");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "dbUpsertUser failed eve.");
    // The in-memory change stays.
    EXPECT_EQ(findUser("eve")->user.Name, "Eve Ng");
}

// A reload that cannot read the rows must leave the old entries in place instead of emptying the
// table.
TEST_F(UsersTest, LoadFailureKeepsTheTable) {
    createUser("", "", "Fay", "fay", "fay@example.com", "customer", "", "", "");
    exec("DROP TABLE users");
    EXPECT_FALSE(dbLoadUsers());
    EXPECT_TRUE(isKnownUsername("fay"));
    EXPECT_FALSE(dbGetUser("fay"));
    // A failed read, which callers must not take for a missing user.
    EXPECT_EQ(dbGetUser("fay").error().kind, ErrorKind::Failed);
    // Memory still lists fay as a customer, so false shows that the role is read from the database
    // and that a failed read grants nothing.
    EXPECT_FALSE(isInrole("fay", "customer"));
}

TEST_F(UsersTest, LoadSkipsRowsWithANullValue) {
    // Both rows leave out the same other columns, so the NULL address alone decides that 'holey'
    // is skipped.
    exec("INSERT INTO users (username, email) VALUES ('whole', 'w@example.com'), ('holey', NULL)");
    ASSERT_TRUE(dbLoadUsers());
    EXPECT_TRUE(isKnownUsername("whole"));
    EXPECT_FALSE(isKnownUsername("holey"));
}

// The profile columns have two readers: the look-up of a user reads a NULL as empty or
// 0, the profile an app reads of itself refuses the row.
TEST_F(UsersTest, TheProfileReadersTellANullApart) {
    exec("INSERT INTO users (username, email, name, status) VALUES ('nul', NULL, 'Nu', NULL)");
    auto found = dbGetUser("nul");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Email, "");
    EXPECT_EQ(found->Name, "Nu");
    EXPECT_EQ(found->Status, 0);
    // The same row that dbGetUser has just read is an error here, not an empty profile.
    EXPECT_FALSE(dbGetUserProfile("nul"));

    exec("UPDATE users SET email = 'n@example.com', status = 3 WHERE username = 'nul'");
    auto profile = dbGetUserProfile("nul");
    // The result has two levels: the outer one says whether the read worked, the inner one whether
    // there was a row. Both must hold before the profile is used.
    ASSERT_TRUE(profile && *profile);
    EXPECT_EQ((*profile)->Email, "n@example.com");
    EXPECT_EQ((*profile)->Status, 3);
    // A missing user is a successful read with nothing inside, whereas dbGetUser reports it as a
    // NotFound error.
    auto none = dbGetUserProfile("nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(UsersTest, DbGetUserAndIsInrole) {
    createUser("Gil", "Ro", "Gil Ro", "gil", "gil@example.com", "admin", "g.png", "777", "https://g");
    auto gil = dbGetUser("gil");
    ASSERT_TRUE(gil);
    EXPECT_EQ(gil->Email, "gil@example.com");
    EXPECT_EQ(gil->Name, "Gil Ro");
    EXPECT_EQ(gil->Status, 1);
    EXPECT_EQ(gil->Homepageurl, "https://g");
    // Not read by this look-up.
    EXPECT_EQ(gil->Firstname, "");
    EXPECT_EQ(gil->Phonenumber, "");
    EXPECT_EQ(gil->Photo, "");

    EXPECT_FALSE(dbGetUser("nobody"));
    // NotFound is kept apart from Failed, the kind given when the query itself breaks, so callers
    // can tell an absent user from an unreadable table.
    EXPECT_EQ(dbGetUser("nobody").error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(isInrole("gil", "admin"));
    EXPECT_FALSE(isInrole("gil", "customer"));
    EXPECT_FALSE(isInrole("nobody", "admin"));
}

// The row is found by its address and gets the new username; the table in memory goes on answering
// to the old name.
TEST_F(UsersTest, DbUpdateUsernameRenamesOnlyTheRow) {
    createUser("", "", "Hal", "hal-temp", "hal@example.com", "customer", "", "", "");
    dbUpdateUsername("hal@example.com", "hal");
    EXPECT_EQ(userColumn("hal", "email"), "hal@example.com");
    EXPECT_TRUE(isKnownUsername("hal-temp"));
    EXPECT_FALSE(isKnownUsername("hal"));
}

// One call to an extension counts for each user bound to it, here a and b on 201, while c on 202
// stays at 0. The row's misseduniqueid holds the last call counted, and a repeat of that id is
// ignored: U1 gives 1, U1 again leaves 1, U2 gives 2.
TEST_F(UsersTest, MissedCallCountsOncePerUniqueIdPerUser) {
    createUser("", "", "A", "a", "a@example.com", "customer", "", "", "");
    createUser("", "", "B", "b", "b@example.com", "customer", "", "", "");
    createUser("", "", "C", "c", "c@example.com", "customer", "", "", "");
    ASSERT_TRUE(createUserExtension("a", "201"));
    ASSERT_TRUE(createUserExtension("b", "201"));
    ASSERT_TRUE(createUserExtension("c", "202"));
    // A second binding of the same pair (rows have no key) must not count twice.
    appendUserExtension({"a", "201", "", "G"});

    dbUpdateUserMissedCall("201", "300", "U1");
    dbUpdateUserMissedCall("201", "300", "U1");
    EXPECT_EQ(userColumn("a", "missed"), "1");
    EXPECT_EQ(userColumn("b", "missed"), "1");
    EXPECT_EQ(userColumn("b", "misseduniqueid"), "U1");
    EXPECT_EQ(userColumn("c", "missed"), "0");

    dbUpdateUserMissedCall("201", "300", "U2");
    EXPECT_EQ(userColumn("a", "missed"), "2");
    EXPECT_EQ(userColumn("a", "misseduniqueid"), "U2");
    // Database only.
    EXPECT_EQ(findUser("a")->user.Missed, 0);

    // A NULL last id counts as different.
    exec("UPDATE users SET misseduniqueid = NULL WHERE username = 'c'");
    // In SQL a comparison of NULL with 'U3' is neither true nor false, so a plain "not equal"
    // condition would pass this row by; the count of 1 shows that NULL is handled.
    dbUpdateUserMissedCall("202", "300", "U3");
    EXPECT_EQ(userColumn("c", "missed"), "1");
}

TEST_F(UsersTest, DbDeleteUserRemovesEverythingOfTheUser) {
    createUser("", "", "Ida", "ida", "ida@example.com", "customer", "", "", "");
    createUser("", "", "Jo", "jo", "jo@example.com", "customer", "", "", "");
    exec("INSERT INTO userextensions (username, extension) VALUES ('ida', '201'), ('jo', '202')");
    // In this table, messages and inbox, two rows name ida, once on each side, and one row does
    // not. A count of 1 afterwards means both directions were deleted and the unrelated row was
    // kept.
    exec("INSERT INTO blockedusers VALUES ('ida', 'jo'), ('jo', 'ida'), ('jo', 'kim')");
    exec("INSERT INTO messages (id, inboxid, `from`, `to`) VALUES ('1', 'x', 'ida', 'jo'), ('2', 'x', 'jo', 'ida'), "
         "('3', 'y', 'jo', 'kim')");
    exec("INSERT INTO inbox (id, `from`, `to`) VALUES ('x1', 'ida', 'jo'), ('x2', 'jo', 'ida'), ('y', 'jo', 'kim')");

    dbDeleteUser("ida");
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'ida'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM userextensions"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blockedusers"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inbox"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1u);
    // The table is the caller's business.
    EXPECT_TRUE(isKnownUsername("ida"));

    // A failing statement does not stop the ones after it.
    exec("DROP TABLE messages");
    // With messages gone its delete fails, yet the inbox row from jo to kim and jo's own row must
    // still go, which brings both counts to 0.
    dbDeleteUser("jo");
    EXPECT_EQ(count("SELECT COUNT(*) FROM inbox"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0u);
}

// Stand-ins for the hub and the cloud relay.
struct FakeHub {
    std::map<std::string, std::vector<DeviceRegistrationRef>> registrations;  // by extension
    // A token appears once for each open connection, so a device that has reconnected can be in
    // here twice.
    std::multiset<std::string> connectedTokens;
    std::vector<std::pair<std::string, std::string>> sent;  // token, text
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> pushes;

    // Builds hooks that answer from and record into this object. The lambdas hold its address, so
    // they may be called only while it is alive.
    UserStoreHooks hooks() {
        UserStoreHooks h;
        h.findRegistrationsByExten = [this](const std::string& exten) {
            auto it = registrations.find(exten);
            return it == registrations.end() ? std::vector<DeviceRegistrationRef>{} : it->second;
        };
        // Returns the number of connections that got the text. A total of 0 over the user's
        // devices is what makes deleteUser fall back to a push.
        h.sendTextToDeviceToken = [this](const std::string& token, const std::string& text) {
            int n = static_cast<int>(connectedTokens.count(token));
            for (int i = 0; i < n; ++i) sent.emplace_back(token, text);
            return n;
        };
        h.pushNotifyData = [this](const std::string& username, const std::map<std::string, std::string>& data) {
            pushes.emplace_back(username, data);
        };
        return h;
    }
};

// Sets up kim on extensions 201 and 202 with a phone and a tablet, and lu on 201 as well. The
// shared extension lets the tests see that deleting kim leaves lu's device and binding alone. No
// token is connected at first, so each test chooses its own and installs the hooks before it calls
// deleteUser.
class DeleteUserTest : public UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        {
            auto lock = lockStateExclusive();
            coreState().hostname = "pbx.example.com";
        }
        createUser("", "", "Kim", "kim", "kim@example.com", "customer", "", "", "");
        createUser("", "", "Lu", "lu", "lu@example.com", "customer", "", "", "");
        ASSERT_TRUE(createUserExtension("kim", "201"));
        ASSERT_TRUE(createUserExtension("kim", "202"));
        ASSERT_TRUE(createUserExtension("lu", "201"));
        // The look-up by extension returns devices of both users, so deleteUser has to pick out
        // those registered under the deleted name.
        hub.registrations["201"] = {{"kim", "tok-phone"}, {"lu", "tok-lu"}};
        hub.registrations["202"] = {{"kim", "tok-tablet"}};
    }
    FakeHub hub;
};

// Kim's phone is offline, but the tablet's one connection is enough to suppress the push. Lu's
// connected device must hear nothing, although it shares extension 201.
TEST_F(DeleteUserTest, OneConnectedDeviceGetsDisjoinedAndNoPush) {
    hub.connectedTokens = {"tok-tablet", "tok-lu"};
    setUserStoreHooks(hub.hooks());

    ASSERT_TRUE(deleteUser("kim"));

    ASSERT_EQ(hub.sent.size(), 1u);
    EXPECT_EQ(hub.sent[0].first, "tok-tablet");
    EXPECT_EQ(hub.sent[0].second, R"({"type":"DISJOINED","hostname":"pbx.example.com"})");
    EXPECT_TRUE(hub.pushes.empty());

    EXPECT_FALSE(isKnownUsername("kim"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'kim'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM userextensions WHERE username = 'kim'"), 0u);
    // Memory and database must agree that only lu's binding to 201 is left.
    EXPECT_EQ(allUserExtensions(), (std::vector<UserExtension>{{"lu", "201", "", ""}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM userextensions"), 1u);
}

// Lu's connection on the shared extension does not count as one of kim's. The push goes out once
// for the user, not once for each of the two devices or extensions, and carries no hostname.
TEST_F(DeleteUserTest, NoConnectedDeviceGetsOnePush) {
    hub.connectedTokens = {"tok-lu"};
    setUserStoreHooks(hub.hooks());

    ASSERT_TRUE(deleteUser("kim"));

    EXPECT_TRUE(hub.sent.empty());
    ASSERT_EQ(hub.pushes.size(), 1u);
    EXPECT_EQ(hub.pushes[0].first, "kim");
    EXPECT_EQ(hub.pushes[0].second, (std::map<std::string, std::string>{{"type", "DISJOINED"}}));
}

TEST_F(DeleteUserTest, UserNotInMemoryLosesBindingsButKeepsItsRow) {
    // Inserted by SQL with no reload, so mo has a row but no entry in memory.
    exec("INSERT INTO users (username) VALUES ('mo')");
    ASSERT_TRUE(createUserExtension("mo", "203"));
    setUserStoreHooks(hub.hooks());

    ASSERT_TRUE(deleteUser("mo"));

    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'mo'"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM userextensions WHERE username = 'mo'"), 0u);
    EXPECT_FALSE(findUserExtensionsByExtension("203").binding);
    // The user is still told, even though there was no entry in memory to remove.
    EXPECT_EQ(hub.pushes.size(), 1u);
}

TEST_F(DeleteUserTest, WithoutARegistrationsHookTheRegisteredTableIsRead) {
    {
        auto lock = lockStateExclusive();
        WSRegister phone;
        phone.Exten = "201";
        phone.Username = "kim";
        phone.Device_Token = "tok-phone";
        WSRegister other = phone;
        other.Username = "lu";
        other.Device_Token = "tok-lu";
        // Lu's entry stands first, so a search that stopped at the first match for 201 would miss
        // kim's phone.
        registeredLocked() = {other, phone};
    }
    hub.connectedTokens = {"tok-phone", "tok-phone", "tok-lu"};  // an app that reconnected
    UserStoreHooks hooks = hub.hooks();
    // An empty hook makes deleteUser read the table filled above; the other two hooks stay, so the
    // sends are still recorded.
    hooks.findRegistrationsByExten = nullptr;
    setUserStoreHooks(hooks);

    ASSERT_TRUE(deleteUser("kim"));
    {
        // The registered table is shared by the whole process, so these entries are taken out
        // again.
        auto lock = lockStateExclusive();
        registeredLocked().clear();
    }
    // Two connections under tok-phone give two sends; a third would mean that lu's device was told
    // as well.
    EXPECT_EQ(hub.sent.size(), 2u);
    EXPECT_TRUE(hub.pushes.empty());
}

// The bindings are needed to find the user's devices. If they cannot be read, deleteUser fails
// before it touches the entry, the row or the push.
TEST_F(DeleteUserTest, UnreadableBindingsStopEverything) {
    setUserStoreHooks(hub.hooks());
    exec("DROP TABLE userextensions");
    EXPECT_FALSE(deleteUser("kim"));
    EXPECT_TRUE(isKnownUsername("kim"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'kim'"), 1u);
    EXPECT_TRUE(hub.pushes.empty());
}

TEST(UserJson, KeysInFieldOrder) {
    User user;
    user.Username = "a<b";
    user.Status = 1;
    // OrderedJson keeps keys in the order they were added, so the list below pins the order in
    // which the conversion writes the fields.
    OrderedJson json = user;
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "email", "apitoken", "apitokencreated", "name", "firstname",
                                              "lastname", "phonenumber", "photo", "status", "sessionid", "roleid",
                                              "missed", "misseduniqueid", "unreadmessages", "homepageurl", "ver"}));
    EXPECT_EQ(json.get<User>(), user);
    // Wrong types and missing members read as empty instead of throwing.
    EXPECT_EQ(OrderedJson::parse(R"({"username":"x","status":"1","missed":[]})").get<User>().Username, "x");
}

struct ValidationCase {
    const char* input;
    bool valid;
};

TEST(UserInputValidation, Usernames) {
    // The shortest valid name has three characters, and a space inside is allowed. Naming the type
    // in the first element lets the compiler deduce the list, so the later ones can be bare
    // braces.
    for (auto [input, valid] : {ValidationCase{"", false}, {"ab", false}, {"abc", true}, {"a b", true}})
        EXPECT_EQ(usernameInputValidation(input), valid) << input;
}

TEST(UserInputValidation, EmailAddresses) {
    // One "@" exactly, at least one character before it and at least two after: "a@b" fails,
    // "a@bc" passes.
    for (auto [input, valid] : {ValidationCase{"", false},
                                {"a@b", false},
                                {"a@bc", true},
                                {"@bc", false},
                                {"a@b@cd", false},
                                {"abc", false},
                                {"ann@example.com", true}})
        EXPECT_EQ(emailInputValidation(input), valid) << input;
}

TEST(UserInputValidation, ExtensionNumbers) {
    // The text must be a whole number from 0 to 999999999 with an optional sign. "-0" passes
    // because its value is 0, "-5" does not, and a number too long for an integer must be refused,
    // not wrapped. Spaces are refused in front and inside.
    for (auto [input, valid] : {ValidationCase{"201", true},
                                {"0", true},
                                {"+42", true},
                                {"007", true},
                                {"-0", true},
                                {"999999999", true},
                                {"1000000000", false},
                                {"99999999999999999999999", false},
                                {"-5", false},
                                {"", false},
                                {"+", false},
                                {"20a", false},
                                {" 201", false},
                                {"2 01", false}})
        EXPECT_EQ(extensionInputValidation(input), valid) << input;
}

}  // namespace
