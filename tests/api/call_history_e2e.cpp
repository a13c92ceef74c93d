// "CDR_MORE" in the real binary, over a call-detail database laid out as the PBX
// writes it: multi-leg calls with several rows, the three views, paging, the names
// looked up for the numbers, and what each failure replies.
#include "tests/api/api_fixture.h"

#include <algorithm>
#include <set>

namespace {

// Runs the call-history request against a started API server whose call records sit in a throwaway
// database built for the suite. Set-up writes Leg rows through legValues and insertLegs, seeds
// users, bindings and contacts, and only then starts the server; the tests send requests through
// history and compare the uniqueids or the whole reply. Each user carries one kind of data: alice
// the multi-leg calls, dave 250 calls for paging, erin one missed call behind a hundred answered
// ones, carol no binding. Server and tables are shared by the suite, so a test that changes them
// puts them back before it ends.
const char* const cdrColumns =
    "calldate datetime NOT NULL, clid varchar(80) NOT NULL DEFAULT '', src varchar(80) NOT NULL DEFAULT '', "
    "dst varchar(80) NOT NULL DEFAULT '', dcontext varchar(80) NOT NULL DEFAULT '', "
    "channel varchar(80) NOT NULL DEFAULT '', dstchannel varchar(80) NOT NULL DEFAULT '', "
    "lastapp varchar(80) NOT NULL DEFAULT '', lastdata varchar(80) NOT NULL DEFAULT '', "
    "duration int(11) NOT NULL DEFAULT 0, billsec int(11) NOT NULL DEFAULT 0, "
    "disposition varchar(45) NOT NULL DEFAULT '', amaflags int(11) NOT NULL DEFAULT 0, "
    "accountcode varchar(20) NOT NULL DEFAULT '', uniqueid varchar(32) NOT NULL DEFAULT '', "
    "userfield varchar(255) NOT NULL DEFAULT '', did varchar(50) NOT NULL DEFAULT '', "
    "recordingfile varchar(255) NOT NULL DEFAULT '', cnum varchar(80) NOT NULL DEFAULT '', "
    "cnam varchar(80) NOT NULL DEFAULT '', outbound_cnum varchar(80) NOT NULL DEFAULT '', "
    "outbound_cnam varchar(80) NOT NULL DEFAULT '', dst_cnam varchar(80) NOT NULL DEFAULT '', "
    "linkedid varchar(32) NOT NULL DEFAULT '', peeraccount varchar(80) NOT NULL DEFAULT '', "
    "sequence int(11) NOT NULL DEFAULT 0, KEY calldate (calldate), KEY dst (dst), KEY uniqueid (uniqueid)";

// One leg of a call as the PBX records it; `when` is an SQL expression.
struct Leg {
    // Shared by the legs of one call: the three rows with 1760000001.11 must come back as one
    // listed call.
    std::string uniqueid;
    // Rises with the call time inside one call, so the last leg is the highest by either measure.
    // It also goes into the channel names and lets a test pick out a single row.
    int sequence;
    std::string when;
    std::string src;
    std::string dst;
    std::string disposition;
    int duration;
    // Zero on the unanswered legs, and never above duration in the rows built here.
    int billsec;
    std::string clid;
};

// Builds one parenthesised VALUES tuple. The values are positional, so their order must match the
// column list in insertLegs; a column added to one has to be added to the other at the same place.
std::string legValues(const Leg& l) {
    auto q = [](const std::string& t) {
        std::string out = "'";
        // A single quote is doubled, so O'Neil becomes 'O''Neil' and stays one SQL string.
        for (char c : t) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    // The time goes in unquoted so that the database evaluates it; in quotes, NOW() would be plain
    // text and no date. The number doubles as caller number (cnum), and the uniqueid as linkedid.
    // Sequence 11 gives the channels PJSIP/5550100-000011 and PJSIP/201-000012.
    return "(" + l.when + ", " + q(l.clid) + ", " + q(l.src) + ", " + q(l.dst) + ", 'from-internal', " +
           q("PJSIP/" + l.src + "-0000" + std::to_string(l.sequence)) + ", " +
           q("PJSIP/" + l.dst + "-0000" + std::to_string(l.sequence + 1)) + ", 'Dial', " +
           q("PJSIP/" + l.dst + ",,HhtrIb") + ", " + std::to_string(l.duration) + ", " + std::to_string(l.billsec) +
           ", " + q(l.disposition) + ", 3, '', " + q(l.uniqueid) + ", '', '', '', " + q(l.src) + ", '', '', '', '', " +
           q(l.uniqueid) + ", '', " + std::to_string(l.sequence) + ")";
}

// Puts all the legs into one INSERT. At least one leg is needed, since an empty list would leave a
// statement that ends at VALUES; the batching loop in the set-up only passes non-empty slices.
std::string insertLegs(const std::string& table, const std::vector<Leg>& legs) {
    std::string sql = "INSERT INTO " + table +
                      " (calldate, clid, src, dst, dcontext, channel, dstchannel, lastapp, lastdata, duration, billsec, "
                      "disposition, amaflags, accountcode, uniqueid, userfield, did, recordingfile, cnum, cnam, "
                      "outbound_cnum, outbound_cnam, dst_cnam, linkedid, peeraccount, sequence) VALUES ";
    // The separator goes in front of every tuple but the first, so none trails at the end.
    for (size_t i = 0; i < legs.size(); ++i) sql += (i ? ", " : "") + legValues(legs[i]);
    return sql;
}

class CallHistoryTest : public ::testing::Test {
protected:
    // Runs once before the first test. The call rows are written before the server starts, so the
    // tests need not wait for them to be picked up.
    static void SetUpTestSuite() {
        cdrDb = uniqueTestDatabaseName() + "_cdr";
        cdrTable = "`" + cdrDb + "`.cdr";
        // Older PBX installations keep their call records in latin1, beside our utf8mb4.
        EXPECT_TRUE(runTestSql("CREATE DATABASE `" + cdrDb + "`; CREATE TABLE " + cdrTable + " (" + cdrColumns +
                               ") DEFAULT CHARSET=latin1"));
        // Times are relative to the database's own clock, so the calls stay recent whenever the
        // suite runs.
        const std::string ago = "NOW() - INTERVAL ";
        std::vector<Leg> legs = {
            // Rung twice unanswered, answered on its third leg.
            {"1760000001.11", 11, ago + "60 SECOND", "5550100", "201", "NO ANSWER", 20, 0, "\"Anna\" <5550100>"},
            {"1760000001.11", 12, ago + "59 SECOND", "5550100", "201", "NO ANSWER", 15, 0, "\"Anna\" <5550100>"},
            {"1760000001.11", 13, ago + "58 SECOND", "5550100", "201", "ANSWERED", 30, 25, "\"Anna\" <5550100>"},
            // Alice calls Bob, who does not answer: an outgoing call counts as missed too.
            {"1760000002.21", 21, ago + "120 SECOND", "202", "301", "NO ANSWER", 18, 0, "\"Alice Adams\" <202>"},
            // Answered first, then busy on the leg that stands for the call.
            {"1760000003.31", 31, ago + "180 SECOND", "5550111", "201", "ANSWERED", 40, 35, "\"Anna Smith\" <5550111>"},
            {"1760000003.31", 32, ago + "179 SECOND", "5550111", "201", "BUSY", 3, 0, "\"Anna Smith\" <5550111>"},
            // Ten days old: only in the full history.
            {"1760000004.41", 41, ago + "10 DAY", "5550122", "201", "ANSWERED", 60, 58, "Zed <5550122>"},
            // Not Alice's.
            {"1760000005.51", 51, ago + "30 SECOND", "999", "998", "NO ANSWER", 5, 0, "x <999>"},
        };
        // Dave's call i is i minutes old and ends in 1000 + i, so newest first means counting up
        // from 1001. The paging test derives its first and last ids from this.
        for (int i = 1; i <= 250; ++i)
            legs.push_back({"1761000000." + std::to_string(1000 + i), 1000 + i,
                            ago + std::to_string(i) + " MINUTE", "401", "5550199", "ANSWERED", 10, 8, "Dave <401>"});
        // Erin: a hundred answered calls this week, and one missed at the week's start.
        for (int i = 1; i <= 100; ++i)
            legs.push_back({"1762000000." + std::to_string(2000 + i), 2000 + i, ago + std::to_string(i) + " SECOND",
                            "5550177", "501", "ANSWERED", 10, 8, "Caller <5550177>"});
        // WEEKDAY is 0 on Monday, so on a Wednesday two days are taken off and the row lands on
        // Monday at midnight. That puts it behind Erin's hundred answered calls, which are seconds
        // old.
        legs.push_back({"1762000000.3000", 3000, "CURDATE() - INTERVAL WEEKDAY(CURDATE()) DAY", "5550177", "501",
                        "NO ANSWER", 10, 0, "Caller <5550177>"});
        // In batches: the client takes the statements on its command line, which has a limit.
        for (size_t i = 0; i < legs.size(); i += 50)
            EXPECT_TRUE(runTestSql(insertLegs(
                cdrTable, std::vector<Leg>(legs.begin() + i, legs.begin() + std::min(legs.size(), i + 50)))));

        ApiServerOptions options;
        // The server is given the bare database name, without the back quotes that cdrTable
        // carries.
        options.env["TANDREL_CDR_DB"] = cdrDb;
        // Alice has two extensions, so both calls to 201 and calls from 202 are hers. Her contacts
        // cover a name with its number in brackets, a two-word name with it, and a name alone;
        // Carol is left out of the bindings on purpose of the failure cases.
        options.seedSql =
            "INSERT INTO users (username, email, name) VALUES ('alice', 'alice@x.test', 'Alice Adams'), "
            "('bob', 'bob@x.test', 'Bob Brown'), ('carol', 'carol@x.test', 'Carol Cruz'), "
            "('dave', 'dave@x.test', 'Dave Dunn'), ('erin', 'erin@x.test', 'Erin Eve');"
            "INSERT INTO userextensions (username, extension) VALUES ('alice', '201'), ('alice', '202'), "
            "('bob', '301'), ('dave', '401'), ('erin', '501');"
            "INSERT INTO mycontacts (username, number, displayname) VALUES ('alice', '5550100', 'Anna <5550100>'), "
            "('alice', '5550111', 'Anna Smith <5550111>'), ('alice', '5550122', 'Zed'), "
            "('bob', '5550100', 'Not Alice''s contact')";
        api.start(options);
    }
    // A failed set-up fails every test rather than skipping it.
    void SetUp() override { ASSERT_TRUE(api.ready()) << api.failure; }
    // The server stops first, so it is not left reading a database that is being dropped. IF
    // EXISTS covers a set-up that never got as far as creating it, and dropping the whole database
    // also removes a table still under its temporary name.
    static void TearDownTestSuite() {
        api.stop();
        runTestSql("DROP DATABASE IF EXISTS `" + cdrDb + "`");
    }

    // Members in more are merged last and win over the two set here. With no second argument the
    // request has neither pagenum nor g, which the failure test uses as a case of its own.
    static Json history(const std::string& username, const Json& more = Json::object()) {
        Json request = {{"type", "CDR_MORE"}, {"username", username}};
        request.update(more);
        return api->call(request);
    }
    // Keeps the order of the reply, so a comparison also checks the sorting. A reply without data
    // gives an empty list and an item without an id gives "?", so a wrong reply shows up as a
    // failed comparison.
    static std::vector<std::string> uniqueids(const Json& reply) {
        std::vector<std::string> ids;
        for (const Json& item : reply.value("data", Json::array())) ids.push_back(item.value("uniqueid", "?"));
        return ids;
    }

    // Made unique for the run, and kept for the tear-down and for the test that renames the table.
    static inline std::string cdrDb;
    // Already quoted and qualified with the database, ready to be pasted into a statement.
    static inline std::string cdrTable;
    // One server for the whole suite; starting one for each test would also lose the link to the
    // single call database filled above.
    static inline SuiteServer api;
};

// Checks the three things the full history has to do with raw rows: fold legs into calls, order
// the calls newest first, and put user names or contact names beside the numbers.
TEST_F(CallHistoryTest, ACallIsListedOnceWithItsLastLegAndTheNamesKnownForItsNumbers) {
    Json reply = history("alice", {{"pagenum", 1}});
    ASSERT_EQ(reply.value("statusCode", 0), 200) << reply;
    // Every leg counts in the total (3 + 1 + 2 + 1), every call once in the list.
    EXPECT_EQ(reply["total"], 7);
    EXPECT_EQ(reply["pagenum"], 1);
    EXPECT_EQ(reply["pagecount"], 1);
    EXPECT_EQ(reply["rowsperpage"], 100);
    ASSERT_EQ(uniqueids(reply),
              (std::vector<std::string>{"1760000001.11", "1760000002.21", "1760000003.31", "1760000004.41"}));

    // The time was computed by the database at insert, so it has to be read back. Only one row has
    // sequence 13, the answered leg; the query's text ends in a newline, which substr cuts off
    // below.
    const std::string answeredAt = api->query("SELECT calldate FROM " + cdrTable + " WHERE sequence = 13");
    // The item is compared as a whole, so a missing or additional member fails too. Duration 30
    // and billsec 25 are those of the third leg alone, not sums over the call's legs.
    EXPECT_EQ(reply["data"][0], (Json{{"calldate", answeredAt.substr(0, answeredAt.size() - 1)},
                                      {"clid", "\"Anna\" <5550100>"},
                                      {"src", "5550100"},
                                      {"dst", "201"},
                                      {"duration", 30},
                                      {"billsec", 25},
                                      {"disposition", "ANSWERED"},
                                      {"uniqueid", "1760000001.11"},
                                      {"src_username", ""},
                                      {"dst_username", "alice"},
                                      {"src_name", "Anna"},
                                      {"dst_name", "Alice Adams"}}));
    // Here item is the index in the newest-first list, so 1 is Alice's call to Bob.
    struct Names {
        size_t item;
        std::string src_username, src_name, dst_username, dst_name;
    };
    for (const Names& n : std::vector<Names>{
             {1, "alice", "Alice Adams", "bob", "Bob Brown"},  // both numbers bound to users
             {2, "", "Anna Smith", "alice", "Alice Adams"},    // the contact's bracketed number goes, not its surname
             {3, "", "Zed", "alice", "Alice Adams"},           // a contact without a number stays whole
         }) {
        const Json& item = reply["data"][n.item];
        EXPECT_EQ(item["src_username"], n.src_username) << n.item;
        EXPECT_EQ(item["src_name"], n.src_name) << n.item;
        EXPECT_EQ(item["dst_username"], n.dst_username) << n.item;
        EXPECT_EQ(item["dst_name"], n.dst_name) << n.item;
    }
    // Leg 31 was answered and leg 32, a second later, was busy: the later one decides.
    EXPECT_EQ(reply["data"][2]["disposition"], "BUSY");
    EXPECT_FALSE(reply["data"][0].contains("sequence"));
}

// Only the exact upper-case words choose a short view. A missing g and a lower-case "missed" both
// give the full, paged history, the ten-day-old call included.
TEST_F(CallHistoryTest, TheViewIsChosenByG) {
    struct Case {
        Json g;  // null: no g at all
        std::vector<std::string> calls;
        bool paged;
    };
    // BUSY counts as missed just like NO ANSWER. Call 1760000003.31 is therefore in the missed
    // view although its first leg was answered.
    const std::vector<Case> cases = {
        {nullptr, {"1760000001.11", "1760000002.21", "1760000003.31", "1760000004.41"}, true},
        {"missed", {"1760000001.11", "1760000002.21", "1760000003.31", "1760000004.41"}, true},
        {"RECENTS", {"1760000001.11", "1760000002.21", "1760000003.31"}, false},
        // Unanswered on its last leg, this week, incoming or outgoing; the call answered
        // on its third leg is not missed.
        {"MISSED", {"1760000002.21", "1760000003.31"}, false},
    };
    for (const Case& c : cases) {
        // The q member is sent in every case and must not narrow any of the views; pagenum
        // likewise goes along with the views that do not page.
        Json more = {{"pagenum", 1}, {"q", "ignored"}};
        // A null stands for leaving the member out, not for sending a JSON null.
        if (!c.g.is_null()) more["g"] = c.g;
        Json reply = history("alice", more);
        EXPECT_EQ(reply.value("statusCode", 0), 200) << c.g;
        EXPECT_EQ(uniqueids(reply), c.calls) << c.g;
        // The page count tells the views apart: the full history has it, the two short ones do
        // not.
        EXPECT_EQ(reply.contains("pagecount"), c.paged) << c.g;
    }
    // The hundred newest calls being answered does not hide an older missed one.
    EXPECT_EQ(uniqueids(history("erin", {{"g", "MISSED"}})), std::vector<std::string>{"1762000000.3000"});
    // Bob's contact for 5550100 is not Alice's: only the requesting user's contacts count.
    Json bob = history("bob", {{"pagenum", 1}});
    EXPECT_EQ(uniqueids(bob), std::vector<std::string>{"1760000002.21"});
}

// Dave's 250 calls make pages of 100, 100 and 50.
TEST_F(CallHistoryTest, PagesOfAHundredCallsClampedToTheLastPage) {
    struct Case {
        Json pagenum;
        long long page;
        size_t items;
        std::string first, last;
    };
    // A fraction is cut, not rounded, so 2.9 means page 2, which starts at the 101st call, id
    // 1101. A page past the end gives page 3, even for 1e300, which no integer type here could
    // hold.
    const std::vector<Case> cases = {
        {1, 1, 100, "1761000000.1001", "1761000000.1100"},
        {2.9, 2, 100, "1761000000.1101", "1761000000.1200"},
        {7, 3, 50, "1761000000.1201", "1761000000.1250"},
        {1e300, 3, 50, "1761000000.1201", "1761000000.1250"},
    };
    for (const Case& c : cases) {
        Json reply = history("dave", {{"pagenum", c.pagenum}});
        ASSERT_EQ(reply.value("statusCode", 0), 200) << c.pagenum;
        EXPECT_EQ(reply["total"], 250);
        EXPECT_EQ(reply["pagecount"], 3);
        EXPECT_EQ(reply["pagenum"], c.page) << c.pagenum;
        std::vector<std::string> ids = uniqueids(reply);
        // Has to stop the test on a wrong size, because front and back below are undefined on an
        // empty list.
        ASSERT_EQ(ids.size(), c.items) << c.pagenum;
        EXPECT_EQ(ids.front(), c.first) << c.pagenum;
        EXPECT_EQ(ids.back(), c.last) << c.pagenum;
        // A set drops repeats, so equal sizes mean that no call is listed twice on the page.
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << c.pagenum;
    }
}

// Compares whole replies, so a failure may carry nothing but its status code: 502 for an unusable
// page number, 503 for a user without bindings.
TEST_F(CallHistoryTest, FailuresAndUsersWithoutCalls) {
    struct Case {
        const char* name;
        std::string username;
        Json more;
        Json reply;  // the whole reply
    };
    // The short views answer without total or page members, so this is their complete empty reply.
    const Json empty = {{"statusCode", 200}, {"data", Json::array()}};
    // Without bindings, the recent view gives an empty list while the other two give 503. Pasted
    // into a statement, the quoted user name would hold for every row; taken as text it matches no
    // user, hence 503.
    const std::vector<Case> cases = {
        {"no pagenum is page 0", "alice", Json::object(), {{"statusCode", 502}}},
        {"a negative page", "alice", {{"pagenum", -3}}, {{"statusCode", 502}}},
        {"no bindings, full history", "carol", {{"pagenum", 1}}, {{"statusCode", 503}}},
        {"no bindings, missed", "carol", {{"g", "MISSED"}}, {{"statusCode", 503}}},
        {"no bindings, recent", "carol", {{"g", "RECENTS"}}, empty},
        {"quotes in the user name bind as text", "alice' OR '1'='1", {{"pagenum", 1}}, {{"statusCode", 503}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(history(c.username, c.more), c.reply) << c.name;
    }
    // A user with bindings but no call records gets the empty first page.
    ASSERT_TRUE(api->sql("INSERT INTO userextensions (username, extension) VALUES ('carol', '777')"));
    // With no pages to clamp to, the requested page 4 comes back as 0, not 1.
    EXPECT_EQ(history("carol", {{"pagenum", 4}}),
              (Json{{"statusCode", 200}, {"data", Json::array()}, {"total", 0}, {"pagenum", 0}, {"pagecount", 0},
                    {"rowsperpage", 100}}));
    EXPECT_EQ(history("carol", {{"g", "MISSED"}}), empty);
    // Takes Carol back to having no binding, which the cases above rely on. The checks before it
    // use EXPECT, so a mismatch there does not skip this step.
    ASSERT_TRUE(api->sql("DELETE FROM userextensions WHERE username = 'carol'"));
}

// The table is renamed rather than dropped, so its rows survive and can be put back at the end.
TEST_F(CallHistoryTest, AnUnreadableCallTableIs502InEveryView) {
    ASSERT_TRUE(runTestSql("RENAME TABLE " + cdrTable + " TO `" + cdrDb + "`.cdr_away"));
    // The copy of the table answers until its next refresh (within a second or two)
    // finds the table gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Asks every 100 ms until the failure shows. Running out of time is not reported here; the
    // checks below then fail and print the request.
    while (history("alice", {{"pagenum", 1}}) != Json{{"statusCode", 502}} &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The huge page number is included because it must fail like the others and not be clamped to
    // some page first.
    for (const Json& more : {Json{{"pagenum", 1}}, Json{{"pagenum", 1e300}}, Json{{"g", "RECENTS"}},
                             Json{{"g", "MISSED"}}})
        EXPECT_EQ(history("alice", more), (Json{{"statusCode", 502}})) << more;
    ASSERT_TRUE(runTestSql("RENAME TABLE `" + cdrDb + "`.cdr_away TO " + cdrTable));
    // Asked once without waiting, so the restored table must answer the very next request.
    EXPECT_EQ(history("alice", {{"pagenum", 1}}).value("statusCode", 0), 200);
}

}  // namespace
