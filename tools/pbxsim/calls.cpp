// pbxsim: the call-detail rows of simulated calls, written through MariaDB's client
// library with bound values, one connection per call (calls are rare).
#include "tools/pbxsim/calls.h"

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pbxsim {
namespace {

// The table as a FreePBX installation creates it.
constexpr const char* cdrTable =
    "CREATE TABLE IF NOT EXISTS cdr ("
    "calldate datetime NOT NULL DEFAULT '0000-00-00 00:00:00', clid varchar(80) NOT NULL DEFAULT '', "
    "src varchar(80) NOT NULL DEFAULT '', dst varchar(80) NOT NULL DEFAULT '', "
    "dcontext varchar(80) NOT NULL DEFAULT '', channel varchar(80) NOT NULL DEFAULT '', "
    "dstchannel varchar(80) NOT NULL DEFAULT '', lastapp varchar(80) NOT NULL DEFAULT '', "
    "lastdata varchar(80) NOT NULL DEFAULT '', duration int(11) NOT NULL DEFAULT 0, "
    "billsec int(11) NOT NULL DEFAULT 0, disposition varchar(45) NOT NULL DEFAULT '', "
    "amaflags int(11) NOT NULL DEFAULT 0, accountcode varchar(20) NOT NULL DEFAULT '', "
    "uniqueid varchar(32) NOT NULL DEFAULT '', userfield varchar(255) NOT NULL DEFAULT '', "
    "did varchar(50) NOT NULL DEFAULT '', recordingfile varchar(255) NOT NULL DEFAULT '', "
    "cnum varchar(80) NOT NULL DEFAULT '', cnam varchar(80) NOT NULL DEFAULT '', "
    "outbound_cnum varchar(80) NOT NULL DEFAULT '', outbound_cnam varchar(80) NOT NULL DEFAULT '', "
    "dst_cnam varchar(80) NOT NULL DEFAULT '', linkedid varchar(32) NOT NULL DEFAULT '', "
    "peeraccount varchar(80) NOT NULL DEFAULT '', sequence int(11) NOT NULL DEFAULT 0, "
    "KEY calldate (calldate), KEY dst (dst), KEY accountcode (accountcode)) DEFAULT CHARSET=utf8mb4";

// The fourteen placeholders are filled by position from the list of binds in simulateCall, so a
// column added here needs its bind at the same place there. The start time is worked out by the
// database server's clock, and columns not named here, such as accountcode or did, take the
// table's defaults.
constexpr const char* insertRow =
    "INSERT INTO cdr (calldate, clid, src, dst, dcontext, channel, dstchannel, lastapp, lastdata, duration, "
    "billsec, disposition, amaflags, uniqueid, cnum, linkedid, sequence) VALUES "
    "(NOW() - INTERVAL ? SECOND, ?, ?, ?, 'from-internal', ?, ?, 'Dial', ?, ?, ?, ?, 3, ?, ?, ?, ?)";

struct Target {
    std::string host = "127.0.0.1", database, user = "root", password;
    unsigned port = 3306;
};

// Splits the text at its first slash: "host:3307/calls" gives host "host", port 3307 and database
// "calls". An unset or empty variable, a missing slash and an unusable database name all yield
// nothing, which simulateCall answers with one and the same error text.
std::optional<Target> target() {
    const char* named = std::getenv("PBXSIM_CDR_DB");
    if (!named || !*named) return std::nullopt;
    std::string text = named;
    Target t;
    auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    t.database = text.substr(slash + 1);
    std::string address = text.substr(0, slash);
    if (auto colon = address.rfind(':'); colon != std::string::npos) {
        t.port = static_cast<unsigned>(std::atoi(address.c_str() + colon + 1));
        address.resize(colon);
    }
    if (!address.empty()) t.host = address;
    if (const char* user = std::getenv("PBXSIM_CDR_DB_USER"); user && *user) t.user = user;
    if (const char* password = std::getenv("PBXSIM_CDR_DB_PASSWORD")) t.password = password;
    // The name goes into CREATE DATABASE and USE: letters, digits and _ only.
    if (t.database.empty() || t.database.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                                  std::string::npos)
        return std::nullopt;
    return t;
}

// Lets unique_ptr release both handles on the early returns of simulateCall. The statement is
// declared after the connection there, so it is closed first, while its connection is still open.
struct Closer {
    void operator()(MYSQL* m) const { mysql_close(m); }
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

OrderedJson failure(const std::string& text) { return OrderedJson{{"ok", false}, {"error", text}}; }

// Points at the string's own bytes without copying them, so the string must outlive
// mysql_stmt_execute. The const_cast serves the library's non-const field; a parameter's buffer is
// read, not written.
MYSQL_BIND textBind(const std::string& text) {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(text.data());
    b.buffer_length = text.size();
    return b;
}

// Takes a reference because the bind keeps the address. The argument has to be a long long
// variable that lives until the statement has run: an int would be converted to a temporary that
// is gone by then.
MYSQL_BIND numberBind(const long long& value) {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = const_cast<long long*>(&value);
    return b;
}

// Atomic so that calls recorded at the same time still get different numbers; the first call is
// number 1.
std::atomic<long long> callCounter{0};
std::mutex tableCreation;

}  // namespace

OrderedJson simulateCall(const Json& request) {
    auto t = target();
    if (!t) return failure("no call-detail database: set PBXSIM_CDR_DB to HOST:PORT/DATABASE");
    const std::string from = request.value("from", ""), to = request.value("to", "");
    if (from.empty() || to.empty()) return failure("a call needs from and to");
    const std::string disposition = request.value("disposition", "ANSWERED");
    const long long duration = request.value("duration", 30LL);
    // An answered call is billed five seconds less than it lasted: duration 30 gives 25, and
    // duration 3 gives 0 rather than -2. Other dispositions default to 0.
    const long long billsec = request.value("billsec", disposition == "ANSWERED" ? std::max(0LL, duration - 5) : 0LL);
    // A call that began its own duration ago ends at about the present moment.
    const long long ago = request.value("ago", duration);
    const std::string clid = request.value("clid", "<" + from + ">");

    const long long n = ++callCounter;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Epoch seconds plus the call number, so two calls within one second still differ. For call 7
    // the channels below end in -100007 and -200007, which keeps the two legs apart.
    const std::string uniqueid =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + "." + std::to_string(n);
    const std::string channel = "PJSIP/" + from + "-" + std::to_string(100000 + n);
    const std::string dstchannel = "PJSIP/" + to + "-" + std::to_string(200000 + n);
    const std::string lastdata = "PJSIP/" + to + ",,HhtrIb";
    const long long amaSequence = n;

    // No database is named while connecting, as it may not exist yet. When mysql_init fails there
    // is no handle to ask for an error, hence the fixed text.
    std::unique_ptr<MYSQL, Closer> db(mysql_init(nullptr));
    if (!db || !mysql_real_connect(db.get(), t->host.c_str(), t->user.c_str(), t->password.c_str(), nullptr, t->port,
                                   nullptr, 0))
        return failure(std::string("cannot reach the call-detail database: ") + (db ? mysql_error(db.get()) : "no memory"));
    mysql_set_character_set(db.get(), "utf8mb4");
    {
        // Held over all three statements so that simultaneous first calls do not race to create
        // the database and table. The order matters: USE needs the database, and the table is
        // created in the one just selected.
        std::lock_guard lock(tableCreation);
        const std::string create = "CREATE DATABASE IF NOT EXISTS `" + t->database + "`";
        const std::string use = "USE `" + t->database + "`";
        for (const std::string& sql : {create, use, std::string(cdrTable)})
            if (mysql_query(db.get(), sql.c_str()) != 0) return failure(mysql_error(db.get()));
    }
    std::unique_ptr<MYSQL_STMT, Closer> statement(mysql_stmt_init(db.get()));
    if (!statement || mysql_stmt_prepare(statement.get(), insertRow, std::strlen(insertRow)) != 0)
        return failure(statement ? mysql_stmt_error(statement.get()) : "no memory");
    // In the order of insertRow's placeholders. The caller's number goes in twice, as src and
    // cnum, and so does the unique id, as uniqueid and linkedid.
    std::vector<MYSQL_BIND> binds = {numberBind(ago),       textBind(clid),        textBind(from),
                                     textBind(to),          textBind(channel),     textBind(dstchannel),
                                     textBind(lastdata),    numberBind(duration),  numberBind(billsec),
                                     textBind(disposition), textBind(uniqueid),    textBind(from),
                                     textBind(uniqueid),    numberBind(amaSequence)};
    if (mysql_stmt_bind_param(statement.get(), binds.data()) != 0 || mysql_stmt_execute(statement.get()) != 0)
        return failure(mysql_stmt_error(statement.get()));
    return OrderedJson{{"ok", true}, {"uniqueid", uniqueid}};
}

}  // namespace pbxsim
