// The call history answered from the copy of the call table against the statements,
// byte for byte, over one database: calls with several legs (the last one standing
// for the call, also when another user's leg has the higher sequence), answered only on
// an earlier leg, both ends the user's, numbers bound twice, contact names, the week and
// seven-day edges, paging past the end; then again after new calls, new legs of a
// known call, a long call written late, and purged rows.
#include "api/api_reply.h"
#include "api/call_history.h"
#include "core/settings.h"
#include "store/cdr_index.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Leg {
    std::string uniqueid;
    int sequence;
    std::string when;  // an SQL expression
    std::string src, dst, disposition, clid;
};

class CallHistoryCopyTest : public UserStoreTest {
protected:
    void SetUp() override {
        cdrIndexDrop();
        UserStoreTest::SetUp();
        saved = settings();
        Settings changed = settings();
        changed.cdrDb = database->name() + "_cdr";
        setSettings(changed);
        exec("CREATE DATABASE `" + settings().cdrDb + "`");
        // As the PBX lays it out (the columns the history reads, and its indexes), in
        // latin1 as older installations keep it.
        exec("CREATE TABLE " + table() +
             " (calldate datetime NOT NULL, clid varchar(80) NOT NULL DEFAULT '', src varchar(80) NOT NULL DEFAULT '', "
             "dst varchar(80) NOT NULL DEFAULT '', duration int(11) NOT NULL DEFAULT 0, "
             "billsec int(11) NOT NULL DEFAULT 0, disposition varchar(45) NOT NULL DEFAULT '', "
             "uniqueid varchar(32) NOT NULL DEFAULT '', sequence int(11) NOT NULL DEFAULT 0, "
             "KEY calldate (calldate), KEY dst (dst), KEY uniqueid (uniqueid)) DEFAULT CHARSET=latin1");
        exec("INSERT INTO users (username, name) VALUES ('alice', 'Alice Adams'), ('bob', 'Bob'), ('carl', 'Carl')");
        exec("INSERT INTO userextensions (username, extension) VALUES ('alice', '201'), ('alice', '202'), "
             "('bob', '301'), ('carl', '301'), ('carl', '401'), ('alice', '201')");
        exec("INSERT INTO mycontacts (username, number, displayname) VALUES ('alice', '5550100', 'Anna <5550100>'), "
             "('alice', '5550111', 'Anna Smith <5550111>'), ('alice', '301', 'My Bob'), ('bob', '5550100', 'B''s')");
        ASSERT_TRUE(dbLoadUserExtensions());

        const std::string ago = "NOW() - INTERVAL ";
        std::vector<Leg> legs = {
            {"1.1", 1, ago + "60 SECOND", "5550100", "201", "NO ANSWER", "\"Anna\" <5550100>"},
            {"1.1", 2, ago + "59 SECOND", "5550100", "201", "ANSWERED", "\"Anna\" <5550100>"},
            {"2.1", 1, ago + "120 SECOND", "202", "301", "NO ANSWER", "\"Alice & Co\" <202>"},
            {"3.1", 1, ago + "180 SECOND", "5550111", "201", "ANSWERED", "Anna Smith <5550111>"},
            {"3.1", 2, ago + "179 SECOND", "5550111", "201", "BUSY", "Anna Smith <5550111>"},
            // The leg of the highest sequence belongs to someone else's numbers.
            {"4.1", 1, ago + "200 SECOND", "5550122", "201", "ANSWERED", "Zed"},
            {"4.1", 2, ago + "199 SECOND", "5550122", "999", "NO ANSWER", "Zed"},
            // Both ends hers. (Two rows of one call with one sequence, which the PBX does not
            // write, would come in an order the database chooses.)
            {"5.1", 3, ago + "1 HOUR", "201", "202", "ANSWERED", "Alice"},
            {"5.1", 2, ago + "1 HOUR", "201", "202", "NO ANSWER", "Alice"},
            // Either side of the seven days.
            {"6.1", 1, ago + "7 DAY + INTERVAL 1 MINUTE", "5550100", "201", "NO ANSWER", "Anna"},
            {"6.2", 1, ago + "7 DAY - INTERVAL 1 MINUTE", "5550100", "201", "NO ANSWER", "Anna"},
            // The first second of this week, and the last of the one before.
            {"7.1", 1, "CURDATE() - INTERVAL WEEKDAY(CURDATE()) DAY", "201", "5550100", "FAILED", "Alice"},
            {"7.2", 1, "CURDATE() - INTERVAL WEEKDAY(CURDATE()) DAY - INTERVAL 1 SECOND", "201", "5550100", "BUSY",
             "Alice"},
            // Upper-case ids and an outcome in lower case compare as the collation does.
            {"8.A", 1, ago + "5 MINUTE", "301", "202", "answered", "Bob"},
            {"8.a", 2, ago + "5 MINUTE", "301 ", "5550111", "NO ANSWER", "Bob"},
            {"9.1", 1, ago + "30 DAY", "999", "998", "ANSWERED", "not hers"},
        };
        // Carl: 250 calls, three pages, with ties in date broken by id.
        for (int i = 0; i < 250; ++i)
            legs.push_back({"10." + std::to_string(i), 1, ago + std::to_string(i / 3) + " MINUTE", "401",
                            "5550199", i % 4 ? "ANSWERED" : "NO ANSWER", "Carl <401>"});
        insert(legs);
    }
    void TearDown() override {
        cdrIndexDrop();
        cdrIndexPause(false);
        exec("DROP DATABASE IF EXISTS `" + settings().cdrDb + "`");
        setSettings(saved);
        UserStoreTest::TearDown();
    }

    Settings saved;

    static std::string table() { return "`" + settings().cdrDb + "`.cdr"; }

    static void insert(const std::vector<Leg>& legs) {
        std::string sql = "INSERT INTO " + table() +
                          " (uniqueid, sequence, calldate, src, dst, disposition, clid, duration, billsec) VALUES ";
        for (size_t i = 0; i < legs.size(); ++i) {
            const Leg& l = legs[i];
            sql += (i ? ", ('" : "('") + l.uniqueid + "', " + std::to_string(l.sequence) + ", " + l.when + ", '" +
                   l.src + "', '" + l.dst + "', '" + l.disposition + "', '" + l.clid + "', " +
                   std::to_string(10 + l.sequence) + ", " + std::to_string(l.sequence) + ")";
        }
        exec(sql);
    }

    // Each request of the table, answered by the statements and then by the copy.
    static void expectRepliesAsTheStatementsGiveThem(const std::string& when) {
        struct Request {
            std::string username, g;
            long long page;
        };
        std::vector<Request> requests;
        for (const char* user : {"alice", "bob", "carl", "nobody"})
            for (const char* g : {"", "RECENTS", "MISSED", "missed"})
                for (long long page : {0LL, 1LL})
                    if (page == 1 || g[0] == '\0') requests.push_back({user, g, page});
        for (long long page : {-1LL, 2LL, 3LL, 4LL, 100LL}) requests.push_back({"carl", "", page});
        for (const Request& r : requests) {
            cdrIndexPause(true);
            const std::string statement = encodeApiReply(httpCDRResponse(r.username, "", r.g, r.page));
            cdrIndexPause(false);
            ASSERT_TRUE(cdrIndexRefreshNow());  // a refresh that finds nothing new changes nothing
            const std::string copy = encodeApiReply(httpCDRResponse(r.username, "", r.g, r.page));
            EXPECT_EQ(copy, statement) << when << ": " << r.username << " '" << r.g << "' page " << r.page;
        }
        EXPECT_GT(cdrIndexSize().rows, 150U);
    }
};

TEST_F(CallHistoryCopyTest, RepliesEqualTheStatementsBeforeAndAfterTheTableChanges) {
    ASSERT_TRUE(cdrIndexLoadNow());
    expectRepliesAsTheStatementsGiveThem("at first");
    // The copy answers at all: a stale one would be left to the statements.
    ASSERT_TRUE(cdrIndexRefreshNow());
    ASSERT_TRUE(cdrIndexSelect({"201"}, CdrView::All, 100, 0));

    insert({{"11.1", 1, "NOW()", "5550100", "202", "NO ANSWER", "Anna"},
            // A new leg of a known call takes its place.
            {"1.1", 3, "NOW()", "5550100", "201", "NO ANSWER", "\"Anna\" <5550100>"},
            // Written now, dated when it began three hours ago.
            {"12.1", 1, "NOW() - INTERVAL 3 HOUR", "202", "5550100", "ANSWERED", "Alice"}});
    expectRepliesAsTheStatementsGiveThem("after new calls");

    // Purged rows and names that changed; a refresh rereads only the recent rows, the
    // reload all of them.
    exec("DELETE FROM " + table() + " WHERE uniqueid LIKE '10.1%' OR uniqueid = '9.1'");
    exec("UPDATE users SET name = 'Carl Renamed' WHERE username = 'carl'");
    ASSERT_TRUE(cdrIndexLoadNow());
    expectRepliesAsTheStatementsGiveThem("after a purge");
}

// A copy gone stale (nobody asked for a while) waits for the refresh its request asks
// for instead of leaving a large table to the statements.
TEST_F(CallHistoryCopyTest, AStaleCopyAnswersOnceTheRefreshItAskedForIsDone) {
    ASSERT_TRUE(cdrIndexLoadNow());
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    std::thread refresh([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(cdrIndexRefreshNow());
    });
    auto selection = cdrIndexSelect({"201"}, CdrView::All, 100, 0);
    refresh.join();
    ASSERT_TRUE(selection);
    EXPECT_FALSE(selection->calls.empty());
}

}  // namespace
