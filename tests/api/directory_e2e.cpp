// The app's directory through "/api": extension and user pages, the caller's bindings,
// search-as-you-type, blocking and unlisting.
#include "tests/api/api_fixture.h"

#include <algorithm>
#include <set>

namespace {

// 250 PBX extensions 1001..1250: two pages of extensions.
constexpr int firstNumber = 1001, lastNumber = 1250;

// Caller ids as the PBX endpoints carry them. The tests expect the display name to be cut at the
// first "<" with the space before it kept, so 1004 shows as "A "; one without a bracket, such as
// "Ext 1050", stays whole.
std::string callerIdOf(int number) {
    switch (number) {
        case 1001: return "Ann <1001>";
        case 1002: return "Bob <1002>";
        case 1003: return "";  // no display name: not a contact
        case 1004: return "A <x> B <y>";
        case 1005: return "Eve <1005>";
        case 1240: return "Dan <1240>";
        default: return "Ext " + std::to_string(number);
    }
}

// Makes a 64-character device token; different letters give the two registrations of 1002
// different tokens.
std::string token(char c) { return std::string(64, c); }

// One server and one seeded database serve all the tests, which rely on exact counts from the
// seed: 250 extensions, four users, 1001 bound twice and 1002 registered twice. Changing a seed
// row means checking those counts again.
class DirectoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        std::string extensionRows;
        for (int n = firstNumber; n <= lastNumber; ++n) {
            // Each number exists twice: as an endpoint with its caller id, and as a row in the
            // extensions table with its status and flags.
            options.endpoints.emplace_back(std::to_string(n), callerIdOf(n));
            // Just these two are reachable, and they lie far apart by number, so the contact order
            // cannot come out right by number alone.
            std::string status = n == 1005 || n == 1240 ? "Reachable" : "Unavailable";
            // The values follow the column list of the INSERT below. 1002 is the one number that
            // cannot be blocked, and public is "1" for odd numbers and "0" for even ones, so 1050
            // gets "0".
            extensionRows += std::string(extensionRows.empty() ? "" : ",") + "('" + std::to_string(n) + "', '" +
                             status + "', 'sip:" + std::to_string(n) + "@h', 'td', '" + (n == 1002 ? "no" : "yes") +
                             "', '" + (n % 2 ? "1" : "0") + "')";
        }
        std::string carlBindings;
        // Twelve bindings, 1100 to 1111, two more than a user page lists. Each starts with a comma
        // because they are appended after Al's row.
        for (int n = 1100; n < 1112; ++n) carlBindings += ",('carl@x.test', '" + std::to_string(n) + "', '')";
        // The registered rows name no columns, so their values must follow the table's own column
        // order. Alice's block of Bob is stored twice to show that a join over it must not list
        // him twice, and Bob's block of Carl must not appear as Alice's.
        options.seedSql =
            "INSERT INTO extensions (number, status, contacts, source, canblock, public) VALUES " + extensionRows + ";" +
            "INSERT INTO users (username, name, firstname, lastname, photo, phonenumber, roleid, status, missed, "
            "unreadmessages, homepageurl, ver) VALUES "
            "('alice@x.test', 'Alice', 'Alice', 'A', 'a.png', '555', 'admin', 1, 2, 3, 'h', 'v'),"
            "('bob@x.test', 'Bob', 'Bob', 'B', 'b.png', '', 'guest', 1, 0, 0, '', 'v'),"
            "('al@x.test', 'Albert', '', '', '', '', 'guest', 0, 0, 0, '', 'v'),"
            "('carl@x.test', 'Carl', '', '', '', '', 'guest', 0, 0, 0, '', 'v');"
            "INSERT INTO userextensions (username, extension, groupid) VALUES "
            "('bob@x.test', '1001', 'g1'), ('bob@x.test', '1002', ''), ('al@x.test', '1001', '')" +
            carlBindings + ";" +
            "INSERT INTO registered VALUES "
            "('1002', 'bob@x.test', 'Bob', '', '" + token('a') + "', 'android', '', '', '', '', 1, '1', '', ''), "
            "('1002', 'bob@x.test', 'Bob', '', '" + token('b') + "', 'ios', '', '', '', '', 1, '1', '', '');"
            "INSERT INTO blockedusers (blockedby, blockeduser) VALUES ('alice@x.test', 'bob@x.test'), "
            "('alice@x.test', 'bob@x.test'), ('bob@x.test', 'carl@x.test');"
            "INSERT INTO mycontacts (username, number, displayname) VALUES ('alice@x.test', '1004', 'A')";
        api.start(options);
    }
    static void TearDownTestSuite() { api.stop(); }
    // Stops each test with the set-up's own failure text if the server did not come up.
    void SetUp() override { ASSERT_TRUE(api.ready()) << api.failure; }

    // Takes its members by value, so adding the type leaves the caller's object alone. An empty {}
    // arrives as null and becomes an object on the first assignment.
    static Json page(const std::string& type, Json members) {
        members["type"] = type;
        return api->call(members);
    }
    // Needs a successful reply, since reading a missing member of a const Json is undefined. The
    // items are copied out, so that several pages can be joined in one vector.
    static std::vector<Json> itemsOf(const Json& reply) {
        return reply["data"]["items"].get<std::vector<Json>>();
    }

    // What a test writes stays for the tests after it; the one that blocks and unlists stands
    // last.
    static inline SuiteServer api;
};

// The window is set by skip alone, while page_num is only echoed. The total counts extensions, but
// a page counts rows: 200 on the first and 52 on the second, for 250 extensions.
TEST_F(DirectoryTest, ExtensionPagesListEveryBindingAndDeviceType) {
    // Page number 3 without a skip still returns the first 200 rows.
    Json first = page("MORE_EXTENSIONS", {{"page_num", 3}});
    ASSERT_EQ(first["statusCode"], 200);
    EXPECT_EQ(first["data"]["total"], 250);
    EXPECT_EQ(first["data"]["page_num"], 3);
    // The fraction is cut, so this starts right after the first page; page_num falls back to 1.
    Json second = page("MORE_EXTENSIONS", {{"skip", 200.9}});
    EXPECT_EQ(second["data"]["page_num"], 1);
    EXPECT_EQ(second["data"]["total"], 250);
    // 250 extensions, 1001 bound twice and 1002 registered from two kinds of device.
    auto items = itemsOf(first);
    EXPECT_EQ(items.size(), 200u);
    for (const Json& item : itemsOf(second)) items.push_back(item);
    EXPECT_EQ(items.size(), 252u);

    std::set<std::string> numbers;
    // Multisets keep repeats, so a binding or a device type listed once too often would fail the
    // comparison.
    std::multiset<std::string> boundTo1001, devicesOf1002;
    for (const Json& item : items) {
        numbers.insert(item["number"].get<std::string>());
        if (item["number"] == "1001") boundTo1001.insert(item["username"].get<std::string>() + "/" + item["name"].get<std::string>());
        if (item["number"] == "1002") devicesOf1002.insert(item["devicetype"].get<std::string>());
        if (item["number"] == "1004") {
            EXPECT_EQ(item["displayname"], "A ");
        }
        // An extension without user or device: those members are empty strings, not left out.
        if (item["number"] == "1050") {
            EXPECT_EQ(item, Json({{"number", "1050"}, {"username", ""}, {"name", ""}, {"photo", ""},
                                  {"displayname", "Ext 1050"}, {"status", "Unavailable"}, {"contacts", "sip:1050@h"},
                                  {"source", "td"}, {"devicetype", ""}, {"public", "0"}}));
        }
    }
    EXPECT_EQ(numbers.size(), 250u);
    EXPECT_EQ(boundTo1001, (std::multiset<std::string>{"al@x.test/Albert", "bob@x.test/Bob"}));
    EXPECT_EQ(devicesOf1002, (std::multiset<std::string>{"android", "ios"}));

    // Skipping past the end is no error: the list is empty and the total still correct.
    Json beyond = page("MORE_EXTENSIONS", {{"skip", 5000}});
    EXPECT_EQ(beyond, Json({{"statusCode", 200}, {"data", {{"total", 250}, {"page_num", 1}, {"items", Json::array()}}}}));
}

// Reachable extensions come first, and within each group the display name decides.
TEST_F(DirectoryTest, ContactPagesListNamedExtensionsReachableFirst) {
    // A user name that is not a string is refused with 500.
    EXPECT_EQ(page("MORE_MYCONTACT_EXTENSIONS", {{"username", 7}}), Json({{"statusCode", 500}}));
    auto items = itemsOf(page("MORE_MYCONTACT_EXTENSIONS", {{"username", "alice@x.test"}}));
    for (const Json& item : itemsOf(page("MORE_MYCONTACT_EXTENSIONS", {{"username", "alice@x.test"}, {"skip", 200}})))
        items.push_back(item);
    // Guards the fixed indexes below, which would be out of range on a short list.
    ASSERT_GE(items.size(), 4u);
    EXPECT_EQ(items[0]["number"], "1240");  // Dan, then Eve: the reachable ones
    EXPECT_EQ(items[1]["number"], "1005");
    EXPECT_EQ(items[2]["number"], "1004");  // "A <x> B <y>" sorts first among the others
    EXPECT_EQ(items[2]["displayname"], "A ");
    // Equal neighbours are allowed, because an extension that is bound or registered twice has two
    // rows with the same display name.
    for (size_t i = 3; i + 1 < items.size(); ++i)
        EXPECT_LE(items[i]["displayname"].get<std::string>(), items[i + 1]["displayname"].get<std::string>());
    EXPECT_TRUE(std::none_of(items.begin(), items.end(), [](const Json& item) { return item["number"] == "1003"; }));
    EXPECT_EQ(items.size(), 251u);  // 249 named extensions, 1001 and 1002 twice each
    // 1002 has two rows; the first one found stands for both.
    Json item1002 = *std::find_if(items.begin(), items.end(), [](const Json& item) { return item["number"] == "1002"; });
    // Comes from the seed, where 1002 is the exception; the two flags below stay "yes" all the
    // same.
    EXPECT_EQ(item1002["canblock"], "no");
    EXPECT_EQ(item1002["canunlist"], "yes");
    EXPECT_EQ(item1002["candial"], "yes");
    // Fixes the number of members, so one added to or dropped from the item is noticed here.
    EXPECT_EQ(item1002.size(), 13u);
}

// Lists users by name with the caller's own blocks marked. As with extensions, page_num is echoed:
// page 2 without a skip still holds all four users.
TEST_F(DirectoryTest, UserPagesMarkBlocksAndListTenExtensions) {
    // The caller has to be named in me; without it the request fails.
    EXPECT_EQ(page("MORE_USERS", {}), Json({{"statusCode", 500}}));
    Json reply = page("MORE_USERS", {{"me", "alice@x.test"}, {"page_num", 2}});
    EXPECT_EQ(reply["data"]["total"], 4);
    EXPECT_EQ(reply["data"]["page_num"], 2);
    auto items = itemsOf(reply);
    ASSERT_EQ(items.size(), 4u);  // bob once, though alice's block of him is stored twice
    std::vector<std::string> names;
    for (const Json& item : items) names.push_back(item["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Albert", "Alice", "Bob", "Carl"}));
    EXPECT_EQ(items[2]["blockedby"], "alice@x.test");
    EXPECT_EQ(items[3]["blockedby"], "");  // blocked by bob, not by the caller
    // Carl has twelve bindings, of which ten are listed.
    EXPECT_EQ(items[3]["extens"].size(), 10u);
    // Alice has no binding, so her list is an empty array and not null. Her status and counters
    // stay numbers, and the email, which the seed never sets, is an empty string.
    EXPECT_EQ(items[1], Json({{"username", "alice@x.test"}, {"email", ""}, {"name", "Alice"}, {"firstname", "Alice"},
                              {"lastname", "A"}, {"photo", "a.png"}, {"phonenumber", "555"}, {"roleid", "admin"},
                              {"status", 1}, {"missed", 2}, {"unreadmessages", 3}, {"homepageurl", "h"}, {"ver", "v"},
                              {"blockedby", ""}, {"extens", Json::array()}}));
    // Three of the four users skipped leaves one.
    EXPECT_EQ(itemsOf(page("MORE_USERS", {{"me", "alice@x.test"}, {"skip", 3}})).size(), 1u);
}

TEST_F(DirectoryTest, BindingsAndSearches) {
    // The user name goes in the exten member here. The reply lists that user's bindings, but with
    // the user name and password members empty.
    EXPECT_EQ(api->call({{"type", "GET_MY_EXTENSIONS"}, {"exten", "bob@x.test"}}),
              Json({{"statusCode", 200},
                    {"data", {{{"username", ""}, {"extension", "1001"}, {"extenpassword", ""}, {"groupid", "g1"}},
                              {{"username", ""}, {"extension", "1002"}, {"extenpassword", ""}, {"groupid", ""}}}}}));
    // An unknown user gets an empty list, not an error.
    EXPECT_EQ(api->call({{"type", "GET_MY_EXTENSIONS"}, {"exten", "nobody"}}),
              Json({{"statusCode", 200}, {"data", Json::array()}}));

    // Searches as Alice and collects the user names found, repeats included, without regard to
    // their order.
    auto usernames = [](const std::string& type, const std::string& q) {
        Json reply = api->call({{"type", type}, {"username", "alice@x.test"}, {"q", q}});
        EXPECT_EQ(reply["statusCode"], 200) << q;
        std::multiset<std::string> found;
        for (const Json& item : reply["data"]) found.insert(item["username"].get<std::string>());
        return found;
    };
    using Names = std::multiset<std::string>;
    // An empty search finds everybody but the caller. For the same reason "Al" finds Albert and
    // not Alice, though both names begin with it.
    EXPECT_EQ(usernames("TYPEAHEAD_CONTACTS", ""), (Names{"al@x.test", "bob@x.test", "carl@x.test"}));
    EXPECT_EQ(usernames("TYPEAHEAD_CONTACTS", "Al"), (Names{"al@x.test"}));
    // The percent sign works as a wildcard and lists the same three users as an empty search.
    EXPECT_EQ(usernames("TYPEAHEAD_CONTACTS", "%"), (Names{"al@x.test", "bob@x.test", "carl@x.test"}));
    // The quotes are searched for as text; as part of the statement, they would have matched
    // everyone.
    EXPECT_EQ(usernames("TYPEAHEAD_CONTACTS", "' OR '1'='1"), Names{});
    // Bob is expected twice here, which a plain set would have hidden.
    EXPECT_EQ(usernames("TYPEAHEAD_EXTENSIONS", "Bo"), (Names{"bob@x.test", "bob@x.test"}));
    // The info text holds each bound extension as "#", number and space, so it ends in a space.
    Json bob = api->call({{"type", "TYPEAHEAD_CONTACTS"}, {"username", "alice@x.test"}, {"q", "Bob"}});
    EXPECT_EQ(bob["data"], Json::array({{{"username", "bob@x.test"}, {"name", "Bob"}, {"photo", "b.png"},
                                         {"info", "#1001 #1002 "}}}));
}

// The reply is 200 whether or not anything changed, so each step reads the table to see the
// effect.
TEST_F(DirectoryTest, BlockingAndUnlistingAlwaysAnswerAndChangeOnlyValidRequests) {
    // Carl blocks nobody in the seed, so the count starts at 0; the query's text ends in a
    // newline, hence "0\n".
    auto blocks = [] { return api->query("SELECT COUNT(*) FROM blockedusers WHERE blockedby = 'carl@x.test'"); };
    struct Case {
        Json request;
        std::string blocksAfter;
    };
    // The order matters: the first two requests are ignored, for a string in place of a boolean
    // and for a missing user, the third stores the block and the fourth removes it. Only after the
    // third can the last count show a removal.
    for (const Case& c : std::vector<Case>{
             {{{"blockedby", "carl@x.test"}, {"blockeduser", "al@x.test"}, {"isblocked", "true"}}, "0\n"},
             {{{"blockedby", "carl@x.test"}, {"isblocked", true}}, "0\n"},
             {{{"blockedby", "carl@x.test"}, {"blockeduser", "al@x.test"}, {"isblocked", true}}, "1\n"},
             {{{"blockedby", "carl@x.test"}, {"blockeduser", "al@x.test"}, {"isblocked", false}}, "0\n"},
         }) {
        Json request = c.request;
        request["type"] = "BLOCK_USER";
        EXPECT_EQ(api->call(request), Json({{"statusCode", 200}})) << request.dump();
        EXPECT_EQ(blocks(), c.blocksAfter) << request.dump();
    }

    auto contacts = [] { return api->query("SELECT number FROM mycontacts WHERE username = 'alice@x.test' ORDER BY number"); };
    std::string before = contacts();
    // Makes sure the contact is there to begin with; otherwise the final check would pass without
    // anything having been removed.
    ASSERT_NE(before.find("1004\n"), std::string::npos);
    // The extension given as a number is answered with 200 but must leave the contacts as they
    // were; the same request with a string, below, removes the entry.
    EXPECT_EQ(api->call({{"type", "UNLIST_EXTENSION"}, {"username", "alice@x.test"}, {"exten", 1004}}),
              Json({{"statusCode", 200}}));
    EXPECT_EQ(contacts(), before);
    EXPECT_EQ(api->call({{"type", "UNLIST_EXTENSION"}, {"username", "alice@x.test"}, {"exten", "1004"}}),
              Json({{"statusCode", 200}}));
    EXPECT_EQ(contacts().find("1004\n"), std::string::npos);
}

}  // namespace
