// User-extension bindings against a real database: memory and rows in step, the
// check-in and check-out group operations, and the SIP account list.
#include "core/state.h"
#include "store/db.h"
#include "store/user_hooks.h"
#include "store/userextensions.h"
#include "store/users.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using Bindings = std::vector<UserExtension>;

// Checks the user-extension bindings by comparing what a call returns with the two places a
// binding lives: the table, read through rows(), and the list in memory, read through
// allUserExtensions(). Each test starts with its own database and a freshly loaded list. Many
// tests then put the two out of step on purpose, with exec for a row that memory doesn't know or
// appendUserExtension for an entry that has no row, to show which side a function trusts and when
// it reloads.
class UserExtensionsTest : public UserStoreTest {
protected:
    void TearDown() override {
        {
            // The configuration isn't part of the test database, so the host name set by the SIP
            // account test has to be erased separately. The inner block releases the lock before
            // the base class tears down.
            auto lock = lockStateExclusive();
            coreState().config.erase("public_hostname");
        }
        UserStoreTest::TearDown();
    }

    // The rows as "username extension groupid", in row order.
    static std::vector<std::string> rows() {
        std::vector<std::string> result;
        // An empty group still leaves the separator, so the row a, 201, '' reads "a 201 " with a
        // trailing space. The query has no ORDER BY, and the expected lists follow insertion
        // order.
        for (const auto& row : query("SELECT username, extension, groupid FROM userextensions"))
            result.push_back(row[0] + " " + row[1] + " " + row[2]);
        return result;
    }
};

TEST_F(UserExtensionsTest, CreateUserExtensionChecksFirst) {
    EXPECT_FALSE(createUserExtension("", "201"));
    EXPECT_FALSE(createUserExtension("a", ""));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(allUserExtensions().empty());

    auto made = createUserExtension("a", "201");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, (UserExtension{"a", "201", "", ""}));
    // The table has no unique key and would accept the pair twice, so it is createUserExtension
    // that finds the existing binding and returns it without a second insert.
    auto again = createUserExtension("a", "201");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(rows(), (std::vector<std::string>{"a 201 "}));
    EXPECT_EQ(allUserExtensions(), (Bindings{{"a", "201", "", ""}}));

    // A failed write keeps the entry in memory; the next reload drops it.
    exec("DROP TABLE userextensions");
    EXPECT_TRUE(createUserExtension("b", "202"));
    EXPECT_EQ(allUserExtensions().size(), 2u);
}

TEST_F(UserExtensionsTest, LoadReadsRowsAndFailureKeepsTable) {
    exec("INSERT INTO userextensions VALUES ('a', '201', ''), ('b', '201', 'G1'), ('a', '201', '')");
    ASSERT_TRUE(dbLoadUserExtensions());
    // Rows map one to one onto entries, duplicates included. The third field is the password,
    // which has no column in the table and so loads as empty.
    EXPECT_EQ(allUserExtensions(), (Bindings{{"a", "201", "", ""}, {"b", "201", "", "G1"}, {"a", "201", "", ""}}));

    auto first = findUserExtensionsByExtension("201");
    // All three entries have extension 201, and the first match wins. No match gives index -1 and
    // an empty binding.
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(first.binding, (UserExtension{"a", "201", "", ""}));
    EXPECT_EQ(findUserExtensionsByExtension("999").index, -1);
    EXPECT_FALSE(findUserExtensionsByExtension("999").binding);

    exec("DROP TABLE userextensions");
    EXPECT_FALSE(dbLoadUserExtensions());
    EXPECT_EQ(allUserExtensions().size(), 3u);
    // The pair is still in memory, yet the call fails: it reloads first and reports the failed
    // reload instead of answering from old entries.
    EXPECT_FALSE(findUserExtensions("a", "201"));
    EXPECT_FALSE(findAllUserExtensions("a"));
}

TEST_F(UserExtensionsTest, FindUserExtensionsReloadsFirst) {
    createUserExtension("a", "201");
    appendUserExtension({"a", "202", "secret", ""});  // memory only
    exec("INSERT INTO userextensions VALUES ('b', '203', 'G')");

    auto missing = findUserExtensions("a", "202");
    ASSERT_TRUE(missing);
    // Not finding a pair is a successful result with index -1, unlike a failed reload, which gives
    // no result. The reload dropped the entry for 202 because it had no row.
    EXPECT_EQ(missing->index, -1);
    auto found = findUserExtensions("b", "203");
    ASSERT_TRUE(found);
    // After the reload the list is a 201, then b 203, so the index counts from zero in row order.
    EXPECT_EQ(found->index, 1);
    EXPECT_EQ(found->binding, (UserExtension{"b", "203", "", "G"}));

    auto all = findAllUserExtensions("b");
    ASSERT_TRUE(all);
    // From the rows: no group, no password.
    EXPECT_EQ(*all, (Bindings{{"b", "203", "", ""}}));
}

TEST_F(UserExtensionsTest, DeleteUserExtensionAndDeleteUserExtensions) {
    // An empty table does nothing at all, rows included.
    exec("INSERT INTO userextensions VALUES ('a', '201', '')");
    // The row exists but the list in memory is still empty, and that is what the function looks
    // at: it reports success and leaves the row.
    EXPECT_TRUE(deleteUserExtension("a", "201"));
    deleteUserExtensions("a");
    EXPECT_EQ(rows().size(), 1u);

    ASSERT_TRUE(dbLoadUserExtensions());
    createUserExtension("a", "202");
    createUserExtension("b", "201");
    exec("INSERT INTO userextensions VALUES ('a', '201', '')");  // the same pair twice

    // Memory holds this pair once and the table twice. Both rows must go, while a 202 and b 201,
    // which each match just one half of the pair, stay.
    EXPECT_TRUE(deleteUserExtension("a", "201"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"a 202 ", "b 201 "}));
    EXPECT_EQ(allUserExtensions(), (Bindings{{"a", "202", "", ""}, {"b", "201", "", ""}}));
    EXPECT_TRUE(deleteUserExtension("a", "999"));

    deleteUserExtensions("a");
    EXPECT_EQ(rows(), (std::vector<std::string>{"b 201 "}));
    EXPECT_EQ(allUserExtensions(), (Bindings{{"b", "201", "", ""}}));
}

TEST_F(UserExtensionsTest, RemoveAllUserExtensionsIsMemoryOnly) {
    EXPECT_TRUE(removeAllUserExtensions("a"));  // empty table

    createUserExtension("a", "201");
    createUserExtension("b", "202");
    // The result tells whether the database has no rows left for the user. The entry leaves memory
    // but its row remains, so the answer is false, and the next load brings the binding back.
    EXPECT_FALSE(removeAllUserExtensions("a"));
    EXPECT_EQ(allUserExtensions(), (Bindings{{"b", "202", "", ""}}));
    EXPECT_EQ(rows().size(), 2u);
    ASSERT_TRUE(dbLoadUserExtensions());
    EXPECT_EQ(allUserExtensions().size(), 2u);

    // Nothing left in the database for the user: yes, and the table is reloaded.
    appendUserExtension({"c", "203", "", ""});  // memory only
    EXPECT_TRUE(removeAllUserExtensions("c"));
    EXPECT_EQ(allUserExtensions(), (Bindings{{"a", "201", "", ""}, {"b", "202", "", ""}}));
}

TEST_F(UserExtensionsTest, CheckInReplacesOtherGroupsOfTheExtension) {
    exec("INSERT INTO userextensions VALUES ('b', '201', 'G2'), ('c', '201', ''), ('c', '202', ''), ('d', '201', 'G1')");
    ASSERT_TRUE(dbLoadUserExtensions());

    // Of the four rows, b 201 G2 and c 201 with no group are removed, because both bind 201
    // outside G1. c 202 is another extension and d 201 is already in G1, so they stay, and a 201
    // G1 is added at the end.
    auto bound = replaceUserExtensionNotIngroup("a", "201", "G1");
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, (UserExtension{"a", "201", "", "G1"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"c 202 ", "d 201 G1", "a 201 G1"}));
    EXPECT_EQ(allUserExtensions(), (Bindings{{"c", "202", "", ""}, {"d", "201", "", "G1"}, {"a", "201", "", "G1"}}));

    // Checking in again changes nothing.
    auto again = replaceUserExtensionNotIngroup("a", "201", "G1");
    ASSERT_TRUE(again);
    EXPECT_EQ(rows().size(), 3u);

    EXPECT_FALSE(replaceUserExtensionNotIngroup("", "201", "G1"));
    EXPECT_FALSE(replaceUserExtensionNotIngroup("a", "", "G1"));
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(UserExtensionsTest, CheckOutRemovesTheGroupAndUnregistersItsExtensions) {
    std::vector<std::string> unregistered;
    UserStoreHooks hooks;
    // The hook records into a local list by reference. UserStoreTest::TearDown replaces the hooks,
    // so later tests don't call into it.
    hooks.unregisterExtension = [&](const std::string& exten) { unregistered.push_back(exten); };
    setUserStoreHooks(hooks);

    EXPECT_TRUE(removeAllUserExtensionsInGroup("G1"));  // empty table
    EXPECT_TRUE(unregistered.empty());

    exec("INSERT INTO userextensions VALUES ('a', '201', 'G1'), ('b', '202', 'G1'), ('c', '201', ''), "
         "('d', '203', 'G2')");
    ASSERT_TRUE(dbLoadUserExtensions());
    appendUserExtension({"e", "204", "", ""});  // memory only: the reload drops it

    EXPECT_TRUE(removeAllUserExtensionsInGroup("G1"));
    // One call for each binding removed, in row order. The binding c 201 survives although 201 was
    // unregistered, since its own group is empty.
    EXPECT_EQ(unregistered, (std::vector<std::string>{"201", "202"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"c 201 ", "d 203 G2"}));
    EXPECT_EQ(allUserExtensions(), (Bindings{{"c", "201", "", ""}, {"d", "203", "", "G2"}}));

    unregistered.clear();
    // A group with no bindings counts as success and unregisters nothing.
    EXPECT_TRUE(removeAllUserExtensionsInGroup("G9"));
    EXPECT_TRUE(unregistered.empty());
    EXPECT_EQ(rows().size(), 2u);

    // The database's refusal is the outcome, not a success.
    exec("RENAME TABLE userextensions TO userextensions_away");
    EXPECT_FALSE(removeAllUserExtensionsInGroup("G2"));
    EXPECT_FALSE(removeAllUserExtensionsNotInGroup("201", "G2"));
    exec("RENAME TABLE userextensions_away TO userextensions");
}

TEST_F(UserExtensionsTest, DbUpsertUserExtensionRefusesEmptyInput) {
    EXPECT_FALSE(dbUpsertUserExtension("", "201", "pw", "G"));
    EXPECT_FALSE(dbUpsertUserExtension("a", "", "pw", "G"));
    EXPECT_TRUE(rows().empty());
    // The password is never stored; the same pair can be stored twice.
    EXPECT_TRUE(dbUpsertUserExtension("a", "201", "pw", "G"));
    // Unlike createUserExtension, this adds a row without looking for an existing one, so
    // dbFindUserExtensions lists 201 twice.
    EXPECT_TRUE(dbUpsertUserExtension("a", "201", "pw", "G"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"a 201 G", "a 201 G"}));

    auto extensions = dbFindUserExtensions("a");
    ASSERT_TRUE(extensions);
    EXPECT_EQ(*extensions, (std::vector<std::string>{"201", "201"}));
    EXPECT_TRUE(dbFindUserExtensions("z")->empty());
}

TEST_F(UserExtensionsTest, GetUserExtensionsBuildsSipAccounts) {
    {
        auto lock = lockStateExclusive();
        coreState().config["public_hostname"] = "pbx.example.com";
    }
    std::map<std::string, std::string> passwords = {{"201", "pw201"}, {"203", "pw203"}};
    std::map<std::string, std::string> callerIds = {{"201", "Alice <201>"}};
    UserStoreHooks hooks;
    // An empty optional means the extension has no credentials, and getUserExtensions then leaves
    // it out of the list.
    hooks.extensionPassword = [&](const std::string& exten) -> std::optional<std::string> {
        auto it = passwords.find(exten);
        return it == passwords.end() ? std::nullopt : std::optional(it->second);
    };
    hooks.endpointCallerId = [&](const std::string& exten) -> std::optional<std::string> {
        auto it = callerIds.find(exten);
        return it == callerIds.end() ? std::nullopt : std::optional(it->second);
    };
    setUserStoreHooks(hooks);

    createUserExtension("ann", "201");
    createUserExtension("ann", "202");  // no credentials: skipped
    createUserExtension("bob", "204");
    createUserExtension("ann", "203");  // credentials, no endpoint section

    User ann;
    ann.Username = "ann";
    ann.Roleid = "employee";
    auto accounts = getUserExtensions(ann);
    // Ann has three bindings: 202 is skipped for lack of a password, which leaves 201 and 203.
    // Bob's 204 belongs to another user.
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0], (StringTable{{"sip_portnum", ":8089"},
                                        {"sip_server", "pbx.example.com"},
                                        {"auth_user", "201"},
                                        {"auth_password", "pw201"},
                                        {"display_name", "Alice <201>"},
                                        {"roleid", "employee"}}));
    EXPECT_EQ(accounts[1].at("auth_user"), "203");
    // With no caller id from the hook, the extension number serves as the display name.
    EXPECT_EQ(accounts[1].at("display_name"), "203");

    User nobody;
    nobody.Username = "nobody";
    EXPECT_TRUE(getUserExtensions(nobody).empty());
}

// Needs no database, so it uses no fixture. Comparing the encoded text, not parsed values, is what
// pins the order of the keys.
TEST(UserExtensionJson, KeysInFieldOrder) {
    OrderedJson json = UserExtension{"a", "201", "pw", "G"};
    EXPECT_EQ(encodeJson(json), R"({"username":"a","extension":"201","extenpassword":"pw","groupid":"G"})");
}

}  // namespace
