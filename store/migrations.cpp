// Schema versioning. Tables were once created when missing and never changed, so each
// column mend needed a hand-typed ALTER TABLE on existing installations; the numbered
// changes below do that at start-up instead, each once.
#include "store/migrations.h"

#include "core/log.h"
#include "store/db.h"
#include "store/schema.h"

#include <string>

namespace {

// Never renumber or edit a change that has shipped: add a new one at the end.
constexpr SchemaChange allChanges[] = {
    {1, "extensions.media_encryption widened to 10 characters (\"dtls\", \"sdes\")",
     "ALTER TABLE extensions MODIFY media_encryption varchar(10) DEFAULT 'no'"},
    {2, "userextensions indexed by username",
     "CREATE INDEX IF NOT EXISTS userextensions_username ON userextensions (username)"},
    {3, "userextensions indexed by extension",
     "CREATE INDEX IF NOT EXISTS userextensions_extension ON userextensions (extension)"},
    {4, "extensions.contacts widened to 1024 characters",
     "ALTER TABLE extensions MODIFY contacts varchar(1024) DEFAULT ''"},
};

// Only the package tests build with fewer, to stand for an older release.
#ifdef TANDREL_SCHEMA_CHANGES_KNOWN
constexpr size_t knownChanges = TANDREL_SCHEMA_CHANGES_KNOWN;
static_assert(knownChanges <= std::size(allChanges));
#else
constexpr size_t knownChanges = std::size(allChanges);
#endif

constexpr std::string_view createVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (id TINYINT NOT NULL PRIMARY KEY, version INT NOT NULL)";

Result<> recordVersion(int version) {
    auto written = dbExec(
        "INSERT INTO schema_version (id, version) VALUES (1, ?) ON DUPLICATE KEY UPDATE version = VALUES(version)",
        {static_cast<long long>(version)});
    if (!written) return fail("failed to record schema version " + std::to_string(version) + ": " +
                              written.error().message, 2);
    return {};
}

// Whether the database holds none of its tables yet (a first start).
Result<bool> databaseIsEmpty() {
    auto rows = dbQuery("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()");
    if (!rows) return std::unexpected(rows.error());
    return rows->empty() || rows->at(0).integer(0).value_or(0) == 0;
}

}  // namespace

std::span<const SchemaChange> schemaChanges() { return std::span(allChanges, knownChanges); }

int latestSchemaVersion() { return knownChanges == 0 ? 0 : allChanges[knownChanges - 1].version; }

Result<int> dbSchemaVersion() {
    auto exists = dbQuery(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
        "'schema_version'");
    if (!exists) return std::unexpected(exists.error());
    if (exists->empty() || exists->at(0).integer(0).value_or(0) == 0) return 0;
    auto rows = dbQuery("SELECT version FROM schema_version WHERE id = 1");
    if (!rows) return std::unexpected(rows.error());
    return rows->empty() ? 0 : static_cast<int>(rows->at(0).integer(0).value_or(0));
}

Result<bool> dbDatabaseExists(const std::string& name) {
    auto rows = dbQuery("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = ?", {name});
    if (!rows) return std::unexpected(rows.error());
    return !rows->empty() && rows->at(0).integer(0).value_or(0) > 0;
}

Result<> initSchema() { return initSchemaWith(schemaChanges()); }

Result<> initSchemaWith(std::span<const SchemaChange> changes) {
    auto empty = databaseIsEmpty();
    if (!empty) return fail("failed to read the schema version: " + empty.error().message, 2);
    if (auto created = initTables(); !created) return created;
    if (auto table = dbExec(createVersionTable); !table)
        return fail("failed to create table schema_version: " + table.error().message, 2);

    const int latest = changes.empty() ? 0 : changes.back().version;
    // A new database has every change in its CREATE TABLE statements already.
    if (*empty) {
        Log(DEBUG, "Schema version", latest, "(new database)");
        return recordVersion(latest);
    }
    auto current = dbSchemaVersion();
    if (!current) return fail("failed to read the schema version: " + current.error().message, 2);
    if (*current > latest) {
        // A newer version ran here before a downgrade: its changes only widened, so the
        // tables still serve; they are left as they are.
        writeStdoutLine("Database schema version " + std::to_string(*current) + " is newer than this server's " +
                        std::to_string(latest) + "; using it as it is");
        return {};
    }
    for (const SchemaChange& change : changes) {
        if (change.version <= *current) continue;
        if (auto applied = dbExec(change.sql); !applied)
            return fail("Schema change " + std::to_string(change.version) + " failed: " + std::string(change.sql) +
                            ": " + applied.error().message,
                        2);
        if (auto recorded = recordVersion(change.version); !recorded) return recorded;
        writeStdoutLine("Schema change " + std::to_string(change.version) + " applied: " +
                        std::string(change.description));
    }
    Log(DEBUG, "Schema version", latest);
    return {};
}
