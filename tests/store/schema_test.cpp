// The database and tables made at start-up, against the test server.
#include "store/schema.h"

#include "core/settings.h"
#include "store/db.h"
#include "tests/support/test_database.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace {

// Every column of the database as "table.column type nullable default key", in table
// and column order.
std::vector<std::string> describeColumns(const std::string& database) {
    std::vector<std::string> columns;
    // The database name is bound as a value, so one query covers the whole schema.
    // ORDINAL_POSITION keeps columns in declaration order, which makes a moved column show up as a
    // difference.
    auto rows = dbQuery(
        "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY "
        "FROM information_schema.columns WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION",
        {database});
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed query is recorded
    // here and the empty list goes back to the caller, whose comparison then fails too.
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return columns;
    for (const DbRow& row : *rows) {
        std::string line = *row.text(0) + "." + *row.text(1) + " " + *row.text(2);
        if (*row.text(3) == "NO") line += " NOT NULL";
        // A missing default can arrive as SQL NULL or as the text NULL, and both are left out of
        // the line. String defaults come with their quotes, so an empty one reads DEFAULT ''. For
        // example, users, status, int(11), YES, 0 and an empty key become "users.status int(11)
        // DEFAULT 0".
        if (row.text(4) && *row.text(4) != "NULL") line += " DEFAULT " + *row.text(4);
        if (!row.text(5)->empty()) line += " " + *row.text(5);
        columns.push_back(line);
    }
    return columns;
}

// Lists the table names in order, then asks the server for the definition of each one. A table
// name can't be a bound parameter, so it is put into the SQL between backticks. SHOW CREATE TABLE
// names no database here, so the pool's connections must already be using the one passed in.
// Column 0 of its answer is the table name and column 1 the statement. A table that fails is left
// out, which makes the result shorter.
std::vector<std::string> createStatements(const std::string& database) {
    std::vector<std::string> statements;
    auto tables = dbQuery("SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_SCHEMA = ? ORDER BY 1",
                          {database});
    EXPECT_TRUE(tables);
    if (!tables) return statements;
    for (const DbRow& table : *tables) {
        auto shown = dbQuery("SHOW CREATE TABLE `" + *table.text(0) + "`");
        EXPECT_TRUE(shown);
        if (shown) statements.push_back(*shown->at(0).text(1));
    }
    return statements;
}

// Compares the whole schema as one list, so an added, missing, reordered or retyped column fails
// the test. The expected lines must stay sorted by table name and then by column position. PRI on
// two columns of a table, as in extensiongroup, means one key made of both; MUL marks an index
// that accepts repeated values.
TEST(SchemaTest, CreatesTheElevenTablesWithTheirColumnsDefaultsAndKeys) {
    TestDatabase database;
    const std::vector<std::string> expected = {
        "aiatokens.token varchar(128) NOT NULL PRI",
        "aiatokens.created timestamp NOT NULL DEFAULT current_timestamp()",
        "aiatokens.username varchar(75) NOT NULL",
        "aiatokens.ipaddress varchar(16) DEFAULT ''",
        "blockedusers.blockedby varchar(75) NOT NULL",
        "blockedusers.blockeduser varchar(75) NOT NULL",
        "extensiongroup.number varchar(25) NOT NULL PRI",
        "extensiongroup.groupid varchar(25) NOT NULL PRI",
        "extensions.number varchar(25) NOT NULL PRI",
        "extensions.displayname varchar(50) DEFAULT ''",
        "extensions.email varchar(50) DEFAULT ''",
        "extensions.status varchar(25) DEFAULT ''",
        "extensions.contacts varchar(1024) DEFAULT ''",
        "extensions.source varchar(10) DEFAULT ''",
        "extensions.secret varchar(50) DEFAULT ''",
        "extensions.direct_media varchar(3) DEFAULT 'yes'",
        "extensions.media_encryption varchar(10) DEFAULT 'no'",
        "extensions.webrtc varchar(3) DEFAULT ''",
        "extensions.devicetype varchar(10) DEFAULT ''",
        "extensions.public varchar(3) DEFAULT 'no'",
        "extensions.canblock varchar(3) DEFAULT 'yes'",
        "extensions.canunlist varchar(3) DEFAULT 'yes'",
        "extensions.canaddlist varchar(3) DEFAULT 'yes'",
        "extensions.candial varchar(3) DEFAULT 'yes'",
        "extensions.ver varchar(25) DEFAULT ''",
        "inbox.id varchar(75) UNI",
        "inbox.created datetime",
        "inbox.username varchar(75)",
        "inbox.from varchar(75)",
        "inbox.to varchar(75)",
        "inbox.fromname varchar(75)",
        "inbox.toname varchar(75)",
        "inbox.roomid varchar(30)",
        "inbox.messageid varchar(48)",
        "inbox.message varchar(512)",
        "joinrequests.id varchar(48) NOT NULL PRI",
        "joinrequests.email varchar(50)",
        "joinrequests.username varchar(50) NOT NULL DEFAULT ''",
        "joinrequests.hostname varchar(50) NOT NULL DEFAULT ''",
        "joinrequests.name varchar(50) NOT NULL DEFAULT ''",
        "joinrequests.status int(11) DEFAULT 0",
        "joinrequests.auto_join tinyint(1) DEFAULT 0",
        "joinrequests.roleid varchar(30) DEFAULT 'customer'",
        "joinrequests.created varchar(30) NOT NULL DEFAULT ''",
        "messages.id varchar(48) NOT NULL",
        "messages.inboxid varchar(75) NOT NULL",
        "messages.created datetime",
        "messages.username varchar(75)",
        "messages.from varchar(75)",
        "messages.to varchar(75)",
        "messages.roomid varchar(30)",
        "messages.message varchar(512)",
        "mycontacts.username varchar(75) NOT NULL PRI",
        "mycontacts.number varchar(25) NOT NULL PRI",
        "mycontacts.displayname varchar(75) DEFAULT ''",
        "registered.exten varchar(25) NOT NULL PRI",
        "registered.username varchar(75)",
        "registered.name varchar(75)",
        "registered.photo varchar(100)",
        "registered.device_token varchar(128) NOT NULL PRI",
        "registered.device_type varchar(10)",
        "registered.remote_addr varchar(24)",
        "registered.contact_name varchar(24)",
        "registered.contact_host varchar(32)",
        "registered.contact_transport varchar(8)",
        "registered.register_status int(11)",
        "registered.awake_status varchar(2)",
        "registered.date varchar(25) DEFAULT ''",
        "registered.ver varchar(25) DEFAULT ''",
        "userextensions.username varchar(75) NOT NULL MUL",
        "userextensions.extension varchar(50) NOT NULL MUL",
        "userextensions.groupid varchar(256) NOT NULL DEFAULT ''",
        "users.username varchar(75) NOT NULL PRI",
        "users.email varchar(75) DEFAULT ''",
        "users.name varchar(50) DEFAULT ''",
        "users.firstname varchar(25) DEFAULT ''",
        "users.lastname varchar(25) DEFAULT ''",
        "users.phonenumber varchar(25) DEFAULT ''",
        "users.photo varchar(100) DEFAULT ''",
        "users.roleid varchar(25) DEFAULT ''",
        "users.status int(11) DEFAULT 0",
        "users.sessionid varchar(100) DEFAULT ''",
        "users.missed int(11) DEFAULT 0",
        "users.misseduniqueid varchar(25) DEFAULT ''",
        "users.unreadmessages int(11) DEFAULT 0",
        "users.homepageurl varchar(200) DEFAULT ''",
        "users.ver varchar(25) DEFAULT ''",
    };
    EXPECT_EQ(describeColumns(database.name()), expected);

    // Tables without a key take duplicate rows.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(dbExec("INSERT INTO userextensions (username, extension) VALUES (?, ?)",
                           {std::string("ann"), std::string("201")}));
        ASSERT_TRUE(dbExec("INSERT INTO blockedusers (blockedby, blockeduser) VALUES (?, ?)",
                           {std::string("ann"), std::string("bob")}));
    }
    // Two scalar subqueries bring both counts back in a single row. Each pair went in twice, so
    // each count is 2; a unique key would already have refused the second insert in the loop.
    auto duplicates = dbQuery("SELECT (SELECT COUNT(*) FROM userextensions), (SELECT COUNT(*) FROM blockedusers)");
    ASSERT_TRUE(duplicates);
    EXPECT_EQ(duplicates->at(0).integer(0), 2);
    EXPECT_EQ(duplicates->at(0).integer(1), 2);
}

// The TestDatabase constructor has already made the tables, so the calls below are the second
// start. Definitions are compared as the server prints them, which also covers keys and table
// options that the column list doesn't show.
TEST(SchemaTest, SecondStartCreatesNothingAndChangesNoRow) {
    TestDatabase database;
    ASSERT_TRUE(dbExec("INSERT INTO users (username, email, status) VALUES (?, ?, ?)",
                       {std::string("ann"), std::string("ann@example.com"), 3LL}));
    // The created column defaults to the current time. A fixed past value is stored so that a row
    // rewritten with its default would be noticed at the end.
    ASSERT_TRUE(dbExec("INSERT INTO aiatokens (token, created, username) VALUES (?, ?, ?)",
                       {std::string("tok"), std::string("2020-01-02 03:04:05"), std::string("ann")}));
    std::vector<std::string> before = createStatements(database.name());
    // Without this count, two failed listings would both be empty and would compare as equal.
    ASSERT_EQ(before.size(), 11u);

    ASSERT_TRUE(initDB());
    ASSERT_TRUE(initTables());

    EXPECT_EQ(createStatements(database.name()), before);
    auto users = dbQuery("SELECT username, email, status, name FROM users");
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(users->at(0).text(1), "ann@example.com");
    EXPECT_EQ(users->at(0).integer(2), 3);
    // The insert gave no name, so this is the column default: an empty string and not NULL.
    EXPECT_EQ(users->at(0).text(3), "");
    auto tokens = dbQuery("SELECT created FROM aiatokens");
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->at(0).text(0), "2020-01-02 03:04:05");
}

// Starts from a database that holds just a users table of a different shape. Start-up has to
// accept the existing database, leave that table and its row alone, and still add the other
// tables.
TEST(SchemaTest, ExistingUsersTableIsUsedAsItIs) {
    TestDatabase database(TestDatabase::Schema::Skip);
    ASSERT_TRUE(runTestSql("CREATE DATABASE `" + database.name() + "`"));
    // The legacy column isn't in the normal schema, so finding it afterwards shows that the table
    // was neither replaced nor altered.
    ASSERT_TRUE(runTestSql("CREATE TABLE `" + database.name() +
                           "`.users (username varchar(75) NOT NULL PRIMARY KEY, legacy INT DEFAULT 7)"));
    ASSERT_TRUE(runTestSql("INSERT INTO `" + database.name() + "`.users (username) VALUES ('old')"));

    ASSERT_TRUE(initDB());
    ASSERT_TRUE(initTables());

    // GROUP_CONCAT folds the column names into one string in table order, so a single comparison
    // catches both added and lost columns.
    auto columns = dbQuery(
        "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.columns "
        "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'users'",
        {database.name()});
    ASSERT_TRUE(columns);
    EXPECT_EQ(columns->at(0).text(0), "username,legacy");
    auto rows = dbQuery("SELECT username, legacy FROM users");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).text(0), "old");
    EXPECT_EQ(rows->at(0).integer(1), 7);
    auto tables = dbQuery("SELECT COUNT(*) FROM information_schema.tables WHERE TABLE_SCHEMA = ?", {database.name()});
    ASSERT_TRUE(tables);
    // The users table made above plus the ten that initTables adds.
    EXPECT_EQ(tables->at(0).integer(0), 11);
}

TEST(SchemaTest, FailedTableNamesTheTableAndStopsWithStatusTwo) {
    TestDatabase database;
    // Every table exists; dropping the database under the open pool makes the first one fail.
    ASSERT_TRUE(runTestSql("DROP DATABASE `" + database.name() + "`"));
    // Output is captured around initTables alone, and collected before the first assertion,
    // because an early return from ASSERT_FALSE would otherwise leave stdout redirected.
    testing::internal::CaptureStdout();
    auto created = initTables();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().exitStatus, 2);
    EXPECT_NE(created.error().message.find("Unknown database"), std::string::npos) << created.error().message;
    // Matching the whole output, not a part of it, shows that work stopped at the first failure: a
    // second failed table would have added another line.
    EXPECT_EQ(out, "❌ Failed to create table inbox: " + created.error().message + "\n");
}

// A TCP port on which nothing listens.
int closedPort() {
    // The address is zeroed, so bind asks for port 0 and the kernel picks a free one. getsockname
    // reads that choice back. Since listen is not called and the socket is closed, a connection to
    // the port is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The port is held in network byte order. Port 40000 is stored as the bytes 9C 40, which a
    // little-endian machine would read as 16540 without ntohs.
    return ntohs(address.sin_port);
}

TEST(SchemaTest, UnreachableServerFailsAtCreatingTheDatabase) {
    Settings s = testDatabaseSettings(uniqueTestDatabaseName());
    // A numeric address makes the client library use TCP. With "localhost" on Unix it would use
    // the local socket and ignore the port.
    s.dbHost = "127.0.0.1";
    s.dbPort = closedPort();
    setSettings(s);

    // What the client library itself says about that server.
    MYSQL* probe = mysql_init(nullptr);
    ASSERT_TRUE(probe);
    // A null result means the connection failed, which is what the test needs. The reason stays in
    // the handle, so it has to be copied into a string before mysql_close frees it.
    ASSERT_FALSE(mysql_real_connect(probe, s.dbHost.c_str(), s.dbUser.c_str(), s.dbPassword.c_str(), nullptr,
                                    static_cast<unsigned int>(s.dbPort), nullptr, 0));
    std::string clientError = mysql_error(probe);
    mysql_close(probe);

    auto opened = initDB();
    ASSERT_FALSE(opened);
    // The library's text is compared instead of a fixed string because its wording, with host and
    // error number, depends on the client in use.
    EXPECT_EQ(opened.error().message, "failed to create database: " + clientError);
    EXPECT_NE(clientError.find("Can't connect"), std::string::npos) << clientError;
    // No TestDatabase object exists in this test to clean up after it, so it closes the pool
    // itself.
    dbClosePool();
}

}  // namespace
