// Numbered schema changes: a database of an older version is brought up to date at
// start-up, each change once and in order, its rows kept; a new database starts at the
// latest version; a failed change stops start-up naming its statement and leaves the
// recorded version at the last change that succeeded.
#include "store/migrations.h"

#include "store/db.h"
#include "store/schema.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

namespace {

// Asks the server's catalogue for the type the column really has. A failed query and an absent
// column both give "(none)", so the comparison in the test fails with readable text.
std::string columnType(const std::string& table, const std::string& column) {
    auto rows = dbQuery(
        "SELECT COLUMN_TYPE FROM information_schema.columns WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
        "AND COLUMN_NAME = ?",
        {table, column});
    return rows && !rows->empty() ? rows->at(0).textOrEmpty(0) : std::string("(none)");
}

std::string userextensionsIndexes() {
    // The statistics view has one row per indexed column, so DISTINCT keeps an index over several
    // columns from being listed twice, and ORDER BY fixes the order of the joined names. Without
    // indexes the aggregate is NULL, which the return turns into an empty string.
    auto rows = dbQuery(
        "SELECT GROUP_CONCAT(DISTINCT INDEX_NAME ORDER BY INDEX_NAME) FROM information_schema.statistics "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'userextensions'");
    return rows && !rows->empty() ? rows->at(0).textOrEmpty(0) : std::string();
}

// A version that can't be read fails the test and gives -1, distinct from the 0 expected where no
// version was recorded.
int recordedVersion() {
    auto version = dbSchemaVersion();
    EXPECT_TRUE(version) << version.error().message;
    return version.value_or(-1);
}

// The tables as a version before the numbered changes left them, with a row in each
// table a change touches.
void makeTablesOfAnOlderVersion() {
    // TestDatabase has made the tables in their present form, so the old form is produced by
    // undoing it: narrower columns first, then the two indexes dropped. A failed ASSERT leaves
    // only this helper, and the test that called it goes on.
    ASSERT_TRUE(dbExec("ALTER TABLE extensions MODIFY media_encryption varchar(3) DEFAULT 'no', "
                       "MODIFY contacts varchar(100) DEFAULT ''"));
    ASSERT_TRUE(dbExec("DROP INDEX userextensions_username ON userextensions"));
    ASSERT_TRUE(dbExec("DROP INDEX userextensions_extension ON userextensions"));
    ASSERT_TRUE(dbExec("INSERT INTO extensions (number, displayname, contacts, media_encryption) VALUES (?, ?, ?, ?)",
                       {std::string("1001"), std::string("Ann"), std::string("sip:1001@10.0.0.5"),
                        std::string("no")}));
    ASSERT_TRUE(dbExec("INSERT INTO userextensions (username, extension) VALUES (?, ?)",
                       {std::string("ann"), std::string("1001")}));
}

TEST(MigrationsTest, OlderDatabaseGetsEveryChangeOnceInOrderAndKeepsItsRows) {
    TestDatabase database;  // initTables only: no schema_version, as an older version left it
    makeTablesOfAnOlderVersion();
    // Without a recorded version the answer is 0, which puts each numbered change ahead of this
    // database.
    ASSERT_EQ(recordedVersion(), 0);

    testing::internal::CaptureStdout();
    auto first = initSchema();
    // The captured output is taken before the assertion, so a failing one can't leave the capture
    // open for later tests.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first) << first.error().message;
    std::string expected;
    // The expected text is built from the list of changes itself, in list order, so a new change
    // needs no edit here. A change applied twice, skipped or out of order alters the text.
    for (const SchemaChange& change : schemaChanges())
        expected += "Schema change " + std::to_string(change.version) + " applied: " + std::string(change.description) +
                    "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(recordedVersion(), latestSchemaVersion());
    EXPECT_EQ(columnType("extensions", "media_encryption"), "varchar(10)");
    EXPECT_EQ(columnType("extensions", "contacts"), "varchar(1024)");
    EXPECT_EQ(userextensionsIndexes(), "userextensions_extension,userextensions_username");

    // The join returns its single row only if both tables kept theirs and the number still matches
    // between them.
    auto rows = dbQuery("SELECT e.displayname, e.contacts, u.username FROM extensions e JOIN userextensions u "
                        "ON u.extension = e.number");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).text(0), "Ann");
    EXPECT_EQ(rows->at(0).text(1), "sip:1001@10.0.0.5");
    EXPECT_EQ(rows->at(0).text(2), "ann");

    // The next start applies nothing.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(initSchema());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(recordedVersion(), latestSchemaVersion());
}

TEST(MigrationsTest, NewDatabaseStartsAtTheLatestVersionWithoutApplyingChanges) {
    // Skip leaves the tables unmade, so initSchema meets an empty database here, unlike the other
    // two tests.
    TestDatabase database(TestDatabase::Schema::Skip);
    ASSERT_TRUE(initDB());
    testing::internal::CaptureStdout();
    auto created = initSchema();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(created) << created.error().message;
    // No output together with the latest version shows that the version was recorded without
    // running the changes.
    EXPECT_EQ(out, "");
    EXPECT_EQ(recordedVersion(), latestSchemaVersion());
    // What the changes would have made, the CREATE TABLE statements made already.
    EXPECT_EQ(columnType("extensions", "media_encryption"), "varchar(10)");
    EXPECT_EQ(columnType("extensions", "contacts"), "varchar(1024)");
    EXPECT_EQ(userextensionsIndexes(), "userextensions_extension,userextensions_username");
}

TEST(MigrationsTest, FailedChangeStopsStartUpNamingItsStatementAndKeepsTheLastGoodVersion) {
    TestDatabase database;
    ASSERT_TRUE(initSchema());  // records the latest version of this build
    // The extra changes are numbered from the latest version, so they stay beyond the built-in
    // ones however many there are.
    const int base = latestSchemaVersion();
    ASSERT_TRUE(dbExec("INSERT INTO users (username) VALUES ('ann')"));
    const SchemaChange good{base + 1, "users.name widened", "ALTER TABLE users MODIFY name varchar(60) DEFAULT ''"};
    const SchemaChange bad{base + 2, "a column that is not there", "ALTER TABLE users MODIFY nosuchcolumn int"};
    const SchemaChange after{base + 3, "never reached", "ALTER TABLE users MODIFY firstname varchar(40) DEFAULT ''"};
    // The built-in changes stay in front of the three extra ones, and as their versions are
    // already recorded, only the extra ones are due.
    std::vector<SchemaChange> changes(schemaChanges().begin(), schemaChanges().end());
    changes.insert(changes.end(), {good, bad, after});

    testing::internal::CaptureStdout();
    auto failed = initSchemaWith(changes);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().exitStatus, 2);
    // The message is compared up to the statement and its colon; the rest is the reason for the
    // failure.
    EXPECT_TRUE(failed.error().message.starts_with("Schema change " + std::to_string(base + 2) +
                                                   " failed: ALTER TABLE users MODIFY nosuchcolumn int: "))
        << failed.error().message;
    EXPECT_EQ(out, "Schema change " + std::to_string(base + 1) + " applied: users.name widened\n");
    EXPECT_EQ(recordedVersion(), base + 1);
    EXPECT_EQ(columnType("users", "name"), "varchar(60)");
    // The type is still varchar(25), so the change behind the failed one was not tried.
    EXPECT_EQ(columnType("users", "firstname"), "varchar(25)");
    auto users = dbQuery("SELECT username FROM users");
    ASSERT_TRUE(users);
    EXPECT_EQ(users->size(), 1u);

    // Mended, the next start goes on from the failed change.
    changes[changes.size() - 2].sql = "ALTER TABLE users MODIFY lastname varchar(40) DEFAULT ''";
    // The entry just mended is the second from the end, the one whose statement failed; its
    // version number is unchanged.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(initSchemaWith(changes));
    out = testing::internal::GetCapturedStdout();
    // The change that succeeded on the first run must not run again, while the recorded version
    // moves on by two, from base + 1 to base + 3.
    EXPECT_EQ(out.find("Schema change " + std::to_string(base + 1)), std::string::npos) << out;
    EXPECT_EQ(recordedVersion(), base + 3);
    EXPECT_EQ(columnType("users", "firstname"), "varchar(40)");
}

}  // namespace
