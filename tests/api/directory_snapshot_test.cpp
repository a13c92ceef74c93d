// The extension pages cut from the snapshot against the paged statements, byte for
// byte, over one database: paging edges, display names that need escaping or lose a
// bracketed part, extensions bound twice or to two users, registrations from several
// device types, users without extensions, unreadable rows; then again after each kind
// of change, and the counter that tells the snapshot it is out of date.
#include "api/api_reply.h"
#include "api/directory.h"
#include "store/directory_changes.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Where two reply texts part, with a little of each from there: pages are too long to
// print whole.
std::string firstDifference(const std::string& a, const std::string& b) {
    size_t at = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin();
    if (at == a.size() && at == b.size()) return "";
    return "at " + std::to_string(at) + ": " + a.substr(at > 80 ? at - 80 : 0, 240) + "\n  vs " +
           b.substr(at > 80 ? at - 80 : 0, 240);
}

class DirectorySnapshotTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        dropDirectorySnapshot();
        // 450 extensions, a few hundred more rows from bindings and registrations: three
        // pages and more of each kind.
        std::string rows;
        for (int n = 1000; n < 1450; ++n) {
            std::string name = n % 7 == 0 ? "" : n % 11 == 0 ? "Same name" : "Ext " + std::to_string(n) + " <" +
                                                                               std::to_string(n) + ">";
            std::string status = n % 5 == 0 ? "Reachable" : "Unavailable";
            rows += std::string(rows.empty() ? "" : ",") + "('" + std::to_string(n) + "', '" + name + "', '" +
                    status + "', 'sip:" + std::to_string(n) + "@h', 'td', '" + (n % 2 ? "1" : "no") + "', 'yes')";
        }
        exec("INSERT INTO extensions (number, displayname, status, contacts, source, public, canblock) VALUES " + rows);
        exec("INSERT INTO extensions (number, displayname) VALUES ('2000', 'A <x> & B <y>'), ('2001', NULL), "
             "('2002', 'Zoë \"quoted\" \\\\ back'), ('2003', 'lower case'), ('2004', 'LOWER CASE')");
        exec("UPDATE extensions SET status = NULL WHERE number = '1003'");  // a row that cannot be read
        exec("INSERT INTO users (username, name, photo) VALUES ('ann', 'Ann', 'a.png'), ('bob', 'Bob <b>', ''), "
             "('cy', 'Cy', 'c.png'), ('lonely', 'No Extensions', '')");
        std::string bindings = "('ann', '1001', ''), ('ann', '1001', 'g'), ('bob', '1001', ''), ('cy', '2000', ''), "
                               "('ghost', '1010', '')";  // a binding whose user is gone
        for (int n = 1100; n < 1160; ++n) bindings += ",('cy', '" + std::to_string(n) + "', '')";
        exec("INSERT INTO userextensions (username, extension, groupid) VALUES " + bindings);
        std::string registered;
        const char* types[] = {"ios", "android", "web", "ios"};
        for (int n = 1000; n < 1200; n += 3)
            for (int i = 0; i < 4; ++i)
                registered += std::string(registered.empty() ? "" : ",") + "('" + std::to_string(n) + "', 'cy', 't" +
                              std::to_string(n) + "_" + std::to_string(i) + "', '" + types[i] + "')";
        exec("INSERT INTO registered (exten, username, device_token, device_type) VALUES " + registered);
    }
    void TearDown() override {
        dropDirectorySnapshot();
        StoreTest::TearDown();
    }

    static std::vector<Json> requests() {
        std::vector<Json> list;
        for (long long skip : {-1LL, 0LL, 1LL, 7LL, 199LL, 200LL, 201LL, 399LL, 400LL, 401LL, 599LL, 600LL, 644LL,
                               645LL, 646LL, 10000LL})
            list.push_back({{"skip", skip}, {"username", "ann"}});
        list.push_back({{"skip", 200.9}, {"page_num", 3}, {"username", "nobody"}});
        list.push_back({{"skip", "12"}, {"page_num", "4"}, {"username", ""}});
        list.push_back(Json::object());  // no user name: the contact page answers 500
        list.push_back({{"username", 5}});
        return list;
    }

    // Every request of the table answered both ways; the snapshot answers all but those
    // the statement must refuse.
    static void expectPagesAsTheStatementsGiveThem(const std::string& when) {
        for (const Json& request : requests()) {
            const std::string statement = encodeApiReply(httpMoreExtensionsResponse(request));
            auto fromSnapshot = encodedMoreExtensionsPage(request);
            EXPECT_EQ(fromSnapshot.has_value(), jsonWholeNumberMember(request, "skip").value_or(0) >= 0);
            EXPECT_EQ(firstDifference(fromSnapshot.value_or(statement), statement), "")
                << when << ": MORE_EXTENSIONS " << request;

            const std::string contacts = encodeApiReply(httpMoreMyContactExtensionsResponse(request));
            auto contactsFromSnapshot = encodedMoreMyContactExtensionsPage(request);
            EXPECT_EQ(firstDifference(contactsFromSnapshot.value_or(contacts), contacts), "")
                << when << ": MORE_MYCONTACT " << request;
        }
    }
};

TEST_F(DirectorySnapshotTest, PagesEqualTheStatementsBeforeAndAfterEachChange) {
    EXPECT_FALSE(encodedMoreExtensionsPage(Json{{"skip", 0}}));  // no snapshot yet: the statement answers
    ASSERT_TRUE(rebuildDirectorySnapshot());
    expectPagesAsTheStatementsGiveThem("at first");
    // The table holds the edges it claims to: rows on the third page, escapes.
    EXPECT_NE(*encodedMoreExtensionsPage(Json{{"skip", 500}}), *encodedMoreExtensionsPage(Json{{"skip", 10000}}));
    EXPECT_NE(encodedMoreExtensionsPage(Json{{"skip", 0}})->find("\\u003c"), std::string::npos);

    const std::vector<std::pair<std::string, std::string>> changes = {
        {"a new extension", "INSERT INTO extensions (number, displayname, status) VALUES ('1500', 'New', 'Reachable')"},
        {"a display name", "UPDATE extensions SET displayname = 'Renamed <1>' WHERE number = '1002'"},
        {"a contact state", "UPDATE extensions SET status = 'Reachable' WHERE number = '1004'"},
        {"an extension gone", "DELETE FROM extensions WHERE number = '1005'"},
        {"a binding", "INSERT INTO userextensions (username, extension, groupid) VALUES ('lonely', '1006', '')"},
        {"the same binding twice", "INSERT INTO userextensions (username, extension, groupid) VALUES ('ann', '1001', '')"},
        {"a binding gone", "DELETE FROM userextensions WHERE username = 'bob'"},
        {"a user's name", "UPDATE users SET name = 'Ann & Co', photo = 'new.png' WHERE username = 'ann'"},
        {"a user gone", "DELETE FROM users WHERE username = 'cy'"},
        {"a registration", "INSERT INTO registered (exten, username, device_token, device_type) "
                           "VALUES ('1007', 'ann', 'tok', 'desktop')"},
        {"registrations gone", "DELETE FROM registered WHERE device_type = 'web'"},
    };
    for (const auto& [what, sql] : changes) {
        const uint64_t before = directoryGeneration();
        exec(sql);
        EXPECT_GT(directoryGeneration(), before) << what;
        ASSERT_TRUE(rebuildDirectorySnapshot());
        expectPagesAsTheStatementsGiveThem("after " + what);
    }

    // Statements on other tables leave the snapshot current.
    const uint64_t before = directoryGeneration();
    exec("INSERT INTO mycontacts (username, number, displayname) VALUES ('ann', '1001', 'x')");
    EXPECT_EQ(directoryGeneration(), before);
    expectPagesAsTheStatementsGiveThem("after a contact row");  // it contributes nothing
}

}  // namespace
