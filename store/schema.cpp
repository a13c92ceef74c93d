// Creates the database and its tables at start-up. The statements are those of the latest
// version; existing tables are changed only by the numbered changes of store/migrations.cpp.
#include "store/schema.h"

#include "core/log.h"
#include "core/settings.h"
#include "store/db.h"
#include "store/extensions.h"

#include <string>
#include <string_view>

namespace {

// Turns a width constant into a column type, so varchar(messageRoomidWidth) gives "varchar(30)".
// The statements and the code that checks lengths thus share one number, and a width changed in
// the header reaches both.
std::string varchar(size_t width) { return "varchar(" + std::to_string(width) + ")"; }

// One table to create. Only the statement takes part in the creation; the name serves the traces
// and the failure line, so the two have to be kept in step by hand.
struct TableDefinition {
    // A view is enough here, since each name is a string literal that lives as long as the
    // program.
    std::string_view name;
    // Owned, because several statements are joined from literals and varchar() results when the
    // array is built, and no literal exists that a view could refer to.
    std::string sql;
};

// In creation order. `from` and `to` are reserved words and stay quoted.
const TableDefinition tableDefinitions[] = {
    {"inbox",
     "CREATE TABLE IF NOT EXISTS inbox ("
     "id varchar(75) UNIQUE, "
     "created datetime, "
     "username varchar(75), "
     "`from` varchar(75), "
     "`to` varchar(75), "
     "fromname varchar(75), "
     "toname varchar(75), "
     "roomid " + varchar(messageRoomidWidth) + ", "
     "messageid varchar(48), "
     "message " + varchar(messageTextWidth) + ")"},
    {"messages",
     "CREATE TABLE IF NOT EXISTS messages ("
     "id varchar(48) NOT NULL, "
     "inboxid varchar(75) NOT NULL, "
     "created datetime, "
     "username varchar(75), "
     "`from` varchar(75), "
     "`to` varchar(75), "
     "roomid " + varchar(messageRoomidWidth) + ", "
     "message " + varchar(messageTextWidth) + ")"},
    {"extensions",
     "CREATE TABLE IF NOT EXISTS extensions ("
     "number varchar(25) NOT NULL PRIMARY KEY, "
     "displayname " + varchar(extensionTextWidth) + " DEFAULT '', "
     "email " + varchar(extensionTextWidth) + " DEFAULT '', "
     "status varchar(25) DEFAULT '', "
     // Five contacts of softphones, which add parameters to each (older databases
     // have 100; a schema change widens them).
     "contacts " + varchar(extensionContactsWidth) + " DEFAULT '', "
     "source varchar(10) DEFAULT '', "
     "secret " + varchar(extensionTextWidth) + " DEFAULT '', "
     "direct_media varchar(3) DEFAULT 'yes', "
     "media_encryption varchar(10) DEFAULT 'no', "  // "dtls" and "sdes" need four
     "webrtc varchar(3) DEFAULT '', "
     "devicetype varchar(10) DEFAULT '', "
     "public varchar(3) DEFAULT 'no', "
     "canblock varchar(3) DEFAULT 'yes', "
     "canunlist varchar(3) DEFAULT 'yes', "
     "canaddlist varchar(3) DEFAULT 'yes', "
     "candial varchar(3) DEFAULT 'yes', "
     "ver varchar(25) DEFAULT '')"},
    {"mycontacts",
     "CREATE TABLE IF NOT EXISTS mycontacts ("
     "username varchar(75) NOT NULL, "
     "number varchar(25) NOT NULL, "
     "displayname varchar(75) DEFAULT '', "
     "PRIMARY KEY (username, number))"},
    {"extensiongroup",
     "CREATE TABLE IF NOT EXISTS extensiongroup ("
     "number varchar(25), "
     "groupid varchar(25), "
     "PRIMARY KEY (number, groupid))"},
    {"registered",
     "CREATE TABLE IF NOT EXISTS registered ("
     "exten " + varchar(registeredExtenWidth) + ", "
     "username " + varchar(registeredUsernameWidth) + ", "
     "name varchar(75), "
     "photo varchar(100), "
     "device_token " + varchar(registeredDeviceTokenWidth) + ", "
     "device_type " + varchar(registeredDeviceTypeWidth) + ", "
     "remote_addr " + varchar(registeredRemoteAddrWidth) + ", "
     "contact_name " + varchar(registeredContactNameWidth) + ", "
     "contact_host " + varchar(registeredContactHostWidth) + ", "
     "contact_transport " + varchar(registeredContactTransportWidth) + ", "
     "register_status int, "
     "awake_status " + varchar(registeredAwakeStatusWidth) + ", "
     "date varchar(25) DEFAULT '', "
     "ver varchar(25) DEFAULT '', "
     "PRIMARY KEY (exten, device_token))"},
    {"users",
     "CREATE TABLE IF NOT EXISTS users ("
     "username varchar(75) NOT NULL PRIMARY KEY, "
     "email varchar(75) DEFAULT '', "
     "name varchar(50) DEFAULT '', "
     "firstname varchar(25) DEFAULT '', "
     "lastname varchar(25) DEFAULT '', "
     "phonenumber varchar(25) DEFAULT '', "
     "photo varchar(100) DEFAULT '', "
     "roleid varchar(25) DEFAULT '', "
     "status INT DEFAULT 0, "
     "sessionid varchar(100) DEFAULT '', "
     "missed INT DEFAULT 0, "
     "misseduniqueid varchar(25) DEFAULT '', "
     "unreadmessages INT DEFAULT 0, "
     "homepageurl varchar(200) DEFAULT '', "
     "ver varchar(25) DEFAULT '')"},
    {"userextensions",
     "CREATE TABLE IF NOT EXISTS userextensions ("
     "username varchar(75) NOT NULL, "
     "extension varchar(50) NOT NULL, "
     "groupid varchar(256) NOT NULL DEFAULT '', "
     // Look-ups by user and by number (the directory joins every extension to its
     // bindings). Plain indexes: a pair may still be stored twice.
     "INDEX userextensions_username (username), "
     "INDEX userextensions_extension (extension))"},
    {"blockedusers",
     "CREATE TABLE IF NOT EXISTS blockedusers ("
     "blockedby varchar(75) NOT NULL, "
     "blockeduser varchar(75) NOT NULL)"},
    {"joinrequests",
     "CREATE TABLE IF NOT EXISTS joinrequests ("
     "id varchar(48) PRIMARY KEY, "
     "email varchar(50), "
     "username varchar(50) NOT NULL DEFAULT '', "
     "hostname varchar(50) NOT NULL DEFAULT '', "
     "name varchar(50) NOT NULL DEFAULT '', "
     "status INT DEFAULT 0, "
     "auto_join BOOLEAN DEFAULT FALSE, "
     "roleid VARCHAR(30) DEFAULT 'customer', "
     "created varchar(30) NOT NULL DEFAULT '')"},
    {"aiatokens",
     "CREATE TABLE IF NOT EXISTS aiatokens ("
     "token varchar(128) NOT NULL PRIMARY KEY, "
     "created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
     "username varchar(75) NOT NULL, "
     "ipaddress varchar(16) DEFAULT '')"},
};

// Builds the pool settings from the program's settings. The database name is the only part the
// caller chooses, so the two pools that initDB opens agree on host, account, time limits and size.
// The settings hold the times as plain numbers of seconds, which are given their unit here.
DbConnectionSettings connectionSettings(std::string database) {
    const Settings& s = settings();
    return DbConnectionSettings{.host = s.dbHost,
                                .port = s.dbPort,
                                .user = s.dbUser,
                                .password = s.dbPassword,
                                .database = std::move(database),
                                .connectTimeout = std::chrono::seconds(s.dbConnectTimeoutS),
                                .ioTimeout = std::chrono::seconds(s.dbIoTimeoutS),
                                .maxConnections = static_cast<size_t>(s.dbMaxConnections),
                                .poolWait = std::chrono::seconds(s.dbPoolWaitS)};
}

// Makes a name usable inside a statement, by MySQL's rule that a backtick within a quoted name is
// written twice. For example, ab becomes `ab`, and a`b becomes `a``b`.
std::string quotedIdentifier(std::string_view name) {
    std::string quoted = "`";
    for (char c : name) {
        // The extra backtick goes in ahead of the character itself. With a single one the server
        // would take the name to end there and read the rest as part of the statement.
        if (c == '`') quoted += '`';
        quoted += c;
    }
    return quoted + "`";
}

}  // namespace

// Works in two rounds: a first pool creates the database and is closed, then a second one is
// opened on that database and stays open for the rest of the program's statements. It has to run
// before initTables, which uses that pool. The first step that fails ends the function, and its
// error text says which step it was.
Result<> initDB() {
    const std::string& database = settings().dbName;

    // The first connection selects no database, since it is the one that creates it.
    if (auto opened = dbOpenPool(connectionSettings("")); !opened)
        return fail("failed to open temp DB connection: " + opened.error().message);
    // Names cannot be bound, so it is quoted (the settings only accept identifiers).
    auto created = dbExec("CREATE DATABASE IF NOT EXISTS " + quotedIdentifier(database));
    // Closed before the outcome is looked at, so that the first pool does not stay open when the
    // CREATE has failed. The error is kept in `created` and can still be read afterwards.
    dbClosePool();
    if (!created) return fail("failed to create database: " + created.error().message);

    // The table statements name no database, so they depend on this pool having one selected.
    if (auto opened = dbOpenPool(connectionSettings(database)); !opened)
        return fail("failed to open tandreldb: " + opened.error().message);
    // The line announcing the connection is written only after the server has answered on the
    // second pool.
    if (auto pinged = dbPing(); !pinged) return fail("failed to ping DB: " + pinged.error().message);

    logGreen("Database connection established");
    return {};
}

// Runs the statements in array order and stops at the first failure. If the third one fails, inbox
// and messages exist, extensions does not, and the later tables are not tried. Starting again is
// harmless, because IF NOT EXISTS passes over the tables already there. For the same reason a
// changed column in a statement has no effect on a database that already has the table.
Result<> initTables() {
    for (const TableDefinition& table : tableDefinitions) {
        auto created = dbExec(table.sql);
        if (!created) {
            writeStdoutLine("❌ Failed to create table " + std::string(table.name) + ": " + created.error().message);
            return fail(created.error().message, 2);
        }
        // Also written for a table that was there before, since the statement succeeds in both
        // cases.
        Log(DEBUG, "Table", table.name, "is ready");
    }
    return {};
}
