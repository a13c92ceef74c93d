// The pool against the test server: bound values, rows, long values, many placeholders,
// dropped connections, time limits, the connection cap and use from several threads.
#include "store/db.h"

#include "core/deadline.h"
#include "tests/support/test_database.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace {

// The fixture opens no pool itself: dbExec already works in SetUp because the `database` member is
// constructed before it runs. Tests that need other limits replace that pool through reopenPool.
class DbTest : public testing::Test {
protected:
    // The columns cover the kinds of value the tests bind: BIGINT holds the whole range of long
    // long, and MEDIUMTEXT takes the text of a million bytes, for which TEXT with its 65,535 is
    // too small. The statement has no IF NOT EXISTS, so it needs a database without the table.
    void SetUp() override {
        // utf8mb4 whatever the server's default, so that any text can be stored.
        ASSERT_TRUE(dbExec("CREATE TABLE scratch (id INT AUTO_INCREMENT PRIMARY KEY, txt MEDIUMTEXT, "
                           "num BIGINT, dbl DOUBLE, bin BLOB, dt DATETIME, ts TIMESTAMP NULL) "
                           "CHARACTER SET utf8mb4"));
    }

    // Inserts one row and gives its id.
    long long insert(std::string_view columns, const DbParams& values) {
        // One question mark for each value, with a comma before all but the first: three values
        // give "?,?,?". The column names are pasted in as they are, so their number must match.
        std::string placeholders;
        for (size_t i = 0; i < values.size(); ++i) placeholders += i ? ",?" : "?";
        auto inserted = dbExec("INSERT INTO scratch (" + std::string(columns) + ") VALUES (" + placeholders + ")",
                               values);
        EXPECT_TRUE(inserted) << inserted.error().message;
        // LAST_INSERT_ID() is kept per connection. The query must therefore get the connection
        // that did the insert, which holds while the test runs one statement at a time. Do not
        // call this helper from several threads.
        auto id = dbQuery("SELECT LAST_INSERT_ID()");
        // AUTO_INCREMENT ids start at 1, so -1 matches no row and a later row() with it reports
        // the failure.
        return id ? id->at(0).integer(0).value_or(-1) : -1;
    }

    DbRow row(std::string_view columns, long long id) {
        // Only the id is bound. The column list becomes part of the statement, which lets a test
        // ask for an expression such as DATE(dt).
        auto rows = dbQuery("SELECT " + std::string(columns) + " FROM scratch WHERE id = ?", {id});
        if (!rows || rows->size() != 1) {
            ADD_FAILURE() << "no single row for id " << id;
            // A row without columns lets the caller's checks go on: reading past the end counts as
            // NULL.
            return DbRow({});
        }
        return rows->front();
    }

    // The process-list id of a connection that is running the given statement text.
    static std::string connectionRunning(const std::string& pattern) {
        // Looks for about 4 s, as the statement is started on another thread and may not have
        // reached the server yet. An empty result means it was never seen, so callers check for
        // that before they use the id.
        for (int i = 0; i < 200; ++i) {
            // The pattern also stands in the text of this very query, which would find itself
            // without the CONNECTION_ID() condition. As it is used with LIKE, a % in it matches
            // any rest of the statement.
            std::string id = queryTestSql("SELECT id FROM information_schema.processlist WHERE info LIKE '" +
                                          pattern + "' AND id <> CONNECTION_ID()");
            if (!id.empty()) return id.substr(0, id.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    // Kills a connection and waits until the server has closed it.
    static void killConnection(const std::string& id) {
        ASSERT_TRUE(runTestSql("KILL " + id));
        // KILL can return before the connection is gone, so the process list is asked until the id
        // has disappeared from it. Without the wait, the next statement could still meet the old
        // connection half alive.
        for (int i = 0; i < 200; ++i) {
            if (queryTestSql("SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + id) == "0\n")
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "connection " << id << " still open";
    }

    // Reopens the pool on the test database with other limits.
    void reopenPool(std::chrono::seconds ioTimeout, size_t maxConnections, std::chrono::milliseconds poolWait) {
        // Server, account and password come from the current settings and only the limits change.
        // The tests call this with none of their own statements running.
        const Settings& s = settings();
        ASSERT_TRUE(dbOpenPool({.host = s.dbHost,
                                .port = s.dbPort,
                                .user = s.dbUser,
                                .password = s.dbPassword,
                                .database = database.name(),
                                .ioTimeout = ioTimeout,
                                .maxConnections = maxConnections,
                                .poolWait = poolWait}));
    }

    TestDatabase database;
};

TEST_F(DbTest, BoundTextRoundTripsUnchanged) {
    std::string controls;
    // All control characters from 1 to 31; zero is left out. Together with 0x7f below they make up
    // one of the texts.
    for (char c = 1; c < 32; ++c) controls += c;
    // Texts that would break or change a statement if they were pasted into it: quotes,
    // backslashes, a second statement, and a question mark that could pass for a placeholder.
    const std::string texts[] = {
        "it's",
        "say \"hi\"",
        "back\\slash \\' \\\" \\n",
        "'; DROP TABLE scratch; --",
        "?",
        "ünïcödé 漢字 😀",
        "",
        controls + "\x7f",
    };
    for (const std::string& text : texts) {
        long long id = insert("txt", {text});
        DbRow stored = row("txt", id);
        EXPECT_EQ(stored.text(0), text);
        // The value also works as a bound filter.
        auto found = dbQuery("SELECT id FROM scratch WHERE txt = ? AND id = ?", {text, id});
        ASSERT_TRUE(found);
        // The id picks the row and the text must match as well, so a value that is bound wrongly
        // in a filter gives 0 rows here.
        EXPECT_EQ(found->size(), 1u) << text;
    }

    std::string bytes;
    // The counter is an int because a char cannot reach 256 and the loop would not end. The bytes
    // from 0x80 up do not form valid UTF-8 in this order, which is why they go into the BLOB
    // column.
    for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
    long long id = insert("bin", {bytes});
    EXPECT_EQ(row("bin", id).text(0), bytes);
}

TEST_F(DbTest, NumbersAndNullsAreTypedAndNullAware) {
    long long id = insert("txt, num, dbl, bin", {nullptr, LLONG_MIN, 0.5, std::string()});
    DbRow values = row("txt, num, dbl, bin, id", id);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_TRUE(values.isNull(0));
    // text() and integer() return optionals: for NULL they hold nothing, which is different from
    // an empty text or a 0.
    EXPECT_FALSE(values.text(0));
    EXPECT_FALSE(values.integer(0));
    EXPECT_EQ(values.integer(1), LLONG_MIN);
    EXPECT_EQ(values.text(2), "0.5");
    // 0.5 is not a whole number, so integer() gives nothing instead of cutting it down to 0.
    EXPECT_FALSE(values.integer(2));
    EXPECT_FALSE(values.isNull(3));  // empty is not NULL
    EXPECT_EQ(values.text(3), "");
    EXPECT_EQ(values.integer(4), id);
    EXPECT_TRUE(values.isNull(9));  // past the end

    long long big = insert("num", {LLONG_MAX});
    EXPECT_EQ(row("num", big).integer(0), LLONG_MAX);
    // A bound integer compares as a number.
    auto matched = dbQuery("SELECT COUNT(*) FROM scratch WHERE num > ?", {0LL});
    ASSERT_TRUE(matched);
    // Two rows have a number by now, LLONG_MIN and LLONG_MAX, and only the second is greater than
    // 0.
    EXPECT_EQ(matched->at(0).integer(0), 1);
}

TEST_F(DbTest, DateTimesArriveAsPlainText) {
    long long id = insert("dt, ts", {std::string("2025-10-01 14:03:59"), std::string("2024-02-29 00:00:01")});
    // DATE(dt) adds a column of type DATE, which must arrive without a time part.
    DbRow times = row("dt, ts, DATE(dt)", id);
    EXPECT_EQ(times.text(0), "2025-10-01 14:03:59");
    EXPECT_EQ(times.text(1), "2024-02-29 00:00:01");
    EXPECT_EQ(times.text(2), "2025-10-01");

    auto now = dbQuery("SELECT NOW(), CURRENT_TIMESTAMP");
    ASSERT_TRUE(now);
    // regex_match wants the whole text to fit, so a fraction of a second or a time zone at the end
    // would fail the check.
    const std::regex format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    EXPECT_TRUE(std::regex_match(*now->at(0).text(0), format)) << *now->at(0).text(0);
    EXPECT_TRUE(std::regex_match(*now->at(0).text(1), format)) << *now->at(0).text(1);
}

TEST_F(DbTest, LongValuesAreNotTruncated) {
    // The line added in the loop is 43 bytes long, as ä, ö and ü take two bytes each in UTF-8. The
    // loop stops after 23,256 lines, at 1,000,008 bytes.
    std::string longText;
    while (longText.size() < 1'000'000) longText += "0123456789abcdefghijklmnopqrstuvwxyzäöü\n";
    long long id = insert("txt", {longText});
    // Long and short columns side by side in several rows.
    insert("txt", {std::string(300, 'x')});
    auto rows = dbQuery("SELECT txt, 'short', LENGTH(txt) FROM scratch ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).text(0), longText);
    EXPECT_EQ(rows->at(0).text(1), "short");
    // LENGTH() counts bytes, as size() does, so the two agree although the text has characters of
    // two bytes. The column gives the server's own view of what was stored.
    EXPECT_EQ(rows->at(0).integer(2), static_cast<long long>(longText.size()));
    // The short value follows the long one in the same result, so anything left over from the
    // longer row would show up here.
    EXPECT_EQ(rows->at(1).text(0), std::string(300, 'x'));
    EXPECT_EQ(row("txt", id).text(0), longText);
}

TEST_F(DbTest, ManyRowsInOneStatementWithThousandsOfPlaceholders) {
    // 5000 rows make 10,000 placeholders and 2500 rows make 5,000. The third round sends the text
    // of the first again after a different one, so a statement used a second time is covered too.
    for (int rowsPerStatement : {5000, 2500, 5000}) {
        std::string sql = "INSERT INTO scratch (txt, num) VALUES ";
        DbParams params;
        for (int i = 0; i < rowsPerStatement; ++i) {
            sql += i ? ",(?,?)" : "(?,?)";
            // The values are added in the order of the columns, text before number. Swapping the
            // two lines would bind them to the wrong columns.
            params.emplace_back("row " + std::to_string(i));
            params.emplace_back(static_cast<long long>(i));
        }
        auto inserted = dbExec(sql, params);
        ASSERT_TRUE(inserted) << inserted.error().message;
        EXPECT_EQ(*inserted, static_cast<uint64_t>(rowsPerStatement));
    }
    auto totals = dbQuery("SELECT COUNT(*), SUM(num), COUNT(DISTINCT txt) FROM scratch");
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->at(0).integer(0), 12500);
    // The numbers 0 to 4999 add up to 12,497,500 and are inserted twice; 0 to 2499 add up to
    // 3,123,750. The total is 28,118,750.
    EXPECT_EQ(totals->at(0).integer(1), 2LL * (4999LL * 5000 / 2) + 2499LL * 2500 / 2);
    // Each round starts again at "row 0", so the 12,500 rows hold only the 5,000 different texts
    // of the largest round.
    EXPECT_EQ(totals->at(0).integer(2), 5000);
}

TEST_F(DbTest, AffectedRowsAndErrors) {
    for (int i = 0; i < 3; ++i) insert("num", {static_cast<long long>(i)});
    // Of the numbers 0, 1 and 2 two are at least 1. The 99 stands in for an error, so that a
    // failed statement cannot pass for a count of 0 in the checks below.
    EXPECT_EQ(dbExec("UPDATE scratch SET txt = ? WHERE num >= ?", {std::string("x"), 1LL}).value_or(99), 2u);
    EXPECT_EQ(dbExec("DELETE FROM scratch WHERE num = ?", {7LL}).value_or(99), 0u);
    EXPECT_EQ(dbExec("DELETE FROM scratch").value_or(99), 3u);

    auto badSyntax = dbQuery("SELEC 1");
    ASSERT_FALSE(badSyntax);
    EXPECT_NE(badSyntax.error().message.find("SQL syntax"), std::string::npos) << badSyntax.error().message;

    // Both rows are in one statement and carry the same primary key, so it fails whatever the
    // table held before.
    auto duplicate = dbExec("INSERT INTO scratch (id) VALUES (?), (?)", {5LL, 5LL});
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().message.find("Duplicate entry"), std::string::npos) << duplicate.error().message;

    // Two placeholders but one value: the mismatch comes back as an error.
    EXPECT_FALSE(dbQuery("SELECT ? + ?", {1LL}));

    // The connection is still good after each of them.
    auto after = dbQuery("SELECT ? + ?", {1LL, 2.5});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at(0).text(0), "3.5");

    // This has to stay the last step, because every statement fails once the pool is closed.
    dbClosePool();
    auto closed = dbQuery("SELECT 1");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "the database pool is not open");
}

TEST_F(DbTest, StatementAfterTheServerKilledTheConnectionRunsOnANewOne) {
    auto before = dbQuery("SELECT CONNECTION_ID()");
    ASSERT_TRUE(before);
    std::string killed = *before->at(0).text(0);
    // The connection is idle in the pool at this point, so the pool only learns of its end when it
    // next uses it.
    killConnection(killed);

    auto inserted = dbExec("INSERT INTO scratch (num) VALUES (?)", {1LL});
    ASSERT_TRUE(inserted) << inserted.error().message;
    // One query answers both questions: a different id shows the new connection, and a count of 1
    // shows that the insert ran exactly once.
    auto after = dbQuery("SELECT CONNECTION_ID(), COUNT(*) FROM scratch");
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_NE(after->at(0).text(0), killed);
    EXPECT_EQ(after->at(0).integer(1), 1);
}

TEST_F(DbTest, QueryCutOffMidwayIsRetriedOnceButAChangeIsNotRepeated) {
    // The one second of sleep leaves time to find the statement in the process list and kill its
    // connection midway. It runs on a thread of its own because dbQuery blocks.
    auto query = std::async(std::launch::async, [] { return dbQuery("SELECT SLEEP(1), CONNECTION_ID()"); });
    std::string first = connectionRunning("SELECT SLEEP(1), CONNECTION_ID()");
    ASSERT_FALSE(first.empty());
    killConnection(first);
    auto rows = query.get();
    ASSERT_TRUE(rows) << rows.error().message;
    // CONNECTION_ID() is part of the result, so a different id proves that the rows come from a
    // second run on another connection.
    EXPECT_NE(rows->at(0).text(1), first);

    // The server may have run part of a change before the connection went: it is
    // reported, not run a second time.
    auto change = std::async(std::launch::async,
                             [] { return dbExec("INSERT INTO scratch (num) SELECT SLEEP(1) + ?", {5LL}); });
    // The pattern stops before the placeholder and ends in %, so it does not depend on how the
    // server shows the bound part.
    std::string second = connectionRunning("INSERT INTO scratch (num) SELECT SLEEP(1)%");
    ASSERT_FALSE(second.empty());
    killConnection(second);
    EXPECT_FALSE(change.get());
    EXPECT_TRUE(dbQuery("SELECT COUNT(*) FROM scratch"));
}

TEST_F(DbTest, StatementOutlastingTheReadLimitFailsAndThePoolGoesOn) {
    // The read limit of 1 s is well below the 5 s that the statements sleep, so it is the limit
    // that ends them.
    reopenPool(std::chrono::seconds(1), 4, std::chrono::seconds(30));
    auto before = dbQuery("SELECT CONNECTION_ID()");
    ASSERT_TRUE(before);

    const auto started = std::chrono::steady_clock::now();
    auto slow = dbQuery("SELECT SLEEP(5), CONNECTION_ID()");
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(slow) << "the statement outlived its read limit";
    EXPECT_NE(slow.error().message.find("did not answer within 1 s"), std::string::npos) << slow.error().message;
    EXPECT_EQ(slow.error().kind, ErrorKind::TimedOut);
    // Given up after the limit, long before the statement would have ended.
    EXPECT_LT(waited, std::chrono::seconds(5));

    // A change that runs out of time is not repeated either.
    auto change = dbExec("INSERT INTO scratch (num) SELECT SLEEP(5) + ?", {5LL});
    ASSERT_FALSE(change);

    // The timed-out connection was closed, not handed out mid-reply.
    auto after = dbQuery("SELECT CONNECTION_ID(), 1 + ?", {1LL});
    ASSERT_TRUE(after) << after.error().message;
    // An answer of 2 belongs to this query. Had the old connection been used again, the late reply
    // to the slow statement could have been read in its place.
    EXPECT_EQ(after->at(0).integer(1), 2);
    EXPECT_TRUE(dbExec("INSERT INTO scratch (num) VALUES (?)", {7LL}));
}

TEST_F(DbTest, ConnectionCapHoldsUnderManyCallers) {
    constexpr size_t cap = 3;
    constexpr int callers = 12;
    // 36 queries of 0.05 s on 3 connections need about 0.6 s in all. With 60 s allowed for a free
    // connection no caller should fail, so each failure counts against the pool.
    reopenPool(std::chrono::seconds(30), cap, std::chrono::seconds(60));
    std::mutex mutex;
    std::set<std::string> connections;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                auto rows = dbQuery("SELECT SLEEP(0.05), CONNECTION_ID()");
                if (!rows) {
                    ++failures;
                    continue;
                }
                // The lock guards the set only and is taken after the query. Held around the
                // query, it would let one caller run at a time and the cap would not be tested.
                std::lock_guard lock(mutex);
                connections.insert(*rows->at(0).text(1));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The upper limit is what is checked. How many of the connections the pool really opens
    // depends on timing.
    EXPECT_LE(connections.size(), cap);

    // A caller finding every connection busy waits a bounded time, then fails cleanly.
    reopenPool(std::chrono::seconds(30), 1, std::chrono::milliseconds(200));
    auto holder = std::async(std::launch::async, [] { return dbQuery("SELECT SLEEP(3), 4242"); });
    // Once the statement is in the process list, the only connection is known to be busy. Without
    // this step the waiter could come first and succeed. The number 4242 makes the text easy to
    // tell apart.
    ASSERT_FALSE(connectionRunning("SELECT SLEEP(3), 4242").empty());
    auto waiter = dbQuery("SELECT 1");
    ASSERT_FALSE(waiter);
    EXPECT_NE(waiter.error().message.find("no database connection came free"), std::string::npos)
        << waiter.error().message;
    EXPECT_EQ(waiter.error().kind, ErrorKind::TimedOut);
    EXPECT_TRUE(holder.get());
    // Once the holder is done, its connection serves the next caller.
    EXPECT_TRUE(dbQuery("SELECT 1"));
}

// The client library leaves an error that arrives while rows are read on the connection,
// not on the statement; it still reaches the caller with the server's words.
TEST_F(DbTest, AnErrorWhileRowsArriveCarriesTheServersMessage) {
    // SET STATEMENT applies the limit to this one statement, so the server stops it after 0.2 s of
    // its 3 s and the next query on the connection has no such limit.
    auto stopped = dbQuery("SET STATEMENT max_statement_time = 0.2 FOR SELECT SLEEP(3), 1");
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().message.find("max_statement_time exceeded"), std::string::npos)
        << "'" << stopped.error().message << "'";
    // A stop by the server is reported with the same kind as a read limit or a full pool, so
    // callers need only one test for lack of time.
    EXPECT_EQ(stopped.error().kind, ErrorKind::TimedOut);
    auto after = dbQuery("SELECT 1 + ?", {1LL});
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->at(0).integer(0), 2);
}

// Statements run for a request keep to its deadline: none is sent after it, the server
// stops one that would run past it, and a wait for a connection ends at it.
TEST_F(DbTest, StatementsKeepToTheRequestsDeadline) {
    using namespace std::chrono_literals;
    // It reads the result without checking it, so it may be called only where no passed deadline
    // is in force.
    auto scratchRows = [] { return dbQuery("SELECT COUNT(*) FROM scratch")->at(0).integer(0); };
    {
        DeadlineScope passed(DeadlineClock::now() - 1ms);
        auto change = dbExec("INSERT INTO scratch (num) VALUES (?)", {1LL});
        ASSERT_FALSE(change);
        EXPECT_EQ(change.error().kind, ErrorKind::TimedOut) << change.error().message;
        EXPECT_EQ(dbQuery("SELECT 1").error().kind, ErrorKind::TimedOut);
        // An inner scope cannot move the deadline later.
        DeadlineScope later(DeadlineClock::now() + 60s);
        // Both scopes are open here. The outer deadline has passed, and the 60 s of the inner one
        // do not bring it back.
        EXPECT_FALSE(dbQuery("SELECT 1"));
    }
    // Counted after both scopes have closed, as the count would be refused inside them. 0 rows
    // show that the insert was never sent.
    EXPECT_EQ(scratchRows(), 0);

    // Kept for the comparison further down, which shows whether the stopped statements cost the
    // pool this connection.
    const std::string connection = *dbQuery("SELECT CONNECTION_ID()")->at(0).text(0);
    // The unusual 4.25 makes both statements easy to find in the process list. One reads and one
    // writes, and both go through dbExec.
    for (const char* statement :
         {"SELECT SLEEP(4.25), CONNECTION_ID()", "INSERT INTO scratch (num) SELECT SLEEP(4.25) + 1"}) {
        DeadlineScope soon(DeadlineClock::now() + 700ms);
        const auto started = DeadlineClock::now();
        auto slow = dbExec(statement);
        ASSERT_FALSE(slow) << statement;
        EXPECT_EQ(slow.error().kind, ErrorKind::TimedOut) << slow.error().message;
        // The deadline is 700 ms. The bound of 3 s leaves room for a slow machine and is still
        // below the 4.25 s that the statement would take on its own.
        EXPECT_LT(DeadlineClock::now() - started, 3s) << statement;
        // Stopped by the server, not left running there.
        EXPECT_EQ(queryTestSql("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%SLEEP(4.25)%' "
                               "AND id <> CONNECTION_ID()"),
                  "0\n");
    }
    EXPECT_EQ(scratchRows(), 0);
    // The connection stays in use, and without a deadline its statements have no bound.
    auto after = dbQuery("SELECT SLEEP(1.2), CONNECTION_ID()");
    ASSERT_TRUE(after) << after.error().message;
    // The same id shows that a statement stopped by the server leaves its connection usable. Its
    // 1.2 s are longer than the earlier 700 ms, so a limit left behind on the connection would
    // have cut this query off.
    EXPECT_EQ(after->at(0).text(1), connection);

    // A wait for a connection ends at the deadline, well before the pool's own limit.
    reopenPool(std::chrono::seconds(30), 1, std::chrono::seconds(60));
    auto holder = std::async(std::launch::async, [] { return dbQuery("SELECT SLEEP(3), 4343"); });
    ASSERT_FALSE(connectionRunning("SELECT SLEEP(3), 4343").empty());
    {
        DeadlineScope soon(DeadlineClock::now() + 300ms);
        const auto started = DeadlineClock::now();
        auto waiter = dbQuery("SELECT 1");
        ASSERT_FALSE(waiter);
        EXPECT_EQ(waiter.error().kind, ErrorKind::TimedOut) << waiter.error().message;
        // 2 s is less than the 3 s the holder sleeps, so the waiter cannot have ended because the
        // connection came free.
        EXPECT_LT(DeadlineClock::now() - started, 2s);
    }
    EXPECT_TRUE(holder.get());
}

TEST_F(DbTest, ServesSeveralThreadsAtOnce) {
    constexpr int threads = 8, rounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &failures] {
            for (int r = 0; r < rounds; ++r) {
                std::string text = "thread " + std::to_string(t) + " round " + std::to_string(r);
                // Each thread writes its own number into `num`, so its count below is not
                // disturbed by the rows of the others.
                if (!dbExec("INSERT INTO scratch (txt, num) VALUES (?, ?)", {text, static_cast<long long>(t)}))
                    ++failures;
                auto rows = dbQuery("SELECT COUNT(*) FROM scratch WHERE num = ?", {static_cast<long long>(t)});
                // After round r a thread must see r + 1 rows of its own: 1 after round 0 and 40
                // after round 39. This holds only if each insert is visible to the next query,
                // whichever connection that gets.
                if (!rows || rows->at(0).integer(0) != r + 1) ++failures;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    auto total = dbQuery("SELECT COUNT(*), COUNT(DISTINCT txt) FROM scratch");
    ASSERT_TRUE(total);
    EXPECT_EQ(total->at(0).integer(0), threads * rounds);
    // Thread and round are part of the text, so all 320 texts differ. A value bound to the wrong
    // caller's statement would lower this count while the total stayed right.
    EXPECT_EQ(total->at(0).integer(1), threads * rounds);
}

}  // namespace
