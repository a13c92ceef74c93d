/*
 * Gives a test its own database: the settings are pointed at a fresh random name, the schema is
 * made through the pool, and the database is dropped when the object dies. The settings must be in
 * place before initDB runs, and the pool is closed before the drop.
 */
#include "tests/support/test_database.h"

#include "store/db.h"
#include "store/schema.h"
#include "tests/support/test_home.h"

#include <random>
#include <stdexcept>

namespace {
void dropTestDatabase(const std::string& name) {
    dbClosePool();
    runTestSql("DROP DATABASE IF EXISTS `" + name + "`");
}
}  // namespace

Settings testDatabaseSettings(const std::string& database) {
    TestDatabaseServer server = testDatabaseServer();
    Settings s;
    s.dbHost = server.host;
    s.dbPort = server.port;
    s.dbUser = server.user;
    s.dbPassword = server.password;
    s.dbName = database;
    return s;
}

std::string uniqueTestDatabaseName() {
    std::random_device device;
    std::mt19937_64 random(device());
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string name = "t_";
    for (int i = 0; i < 12; ++i) name += static_cast<char>(letter(random));
    return name;
}

TestDatabase::TestDatabase(Schema schema) : name_(uniqueTestDatabaseName()) {
    setSettings(testDatabaseSettings(name_));
    if (schema == Schema::Skip) return;
    Result<> ready = initDB();
    if (ready) ready = initTables();
    if (!ready) {
        // A constructor that throws gets no destructor call, so the half-made database is dropped
        // here.
        dropTestDatabase(name_);
        throw std::runtime_error(ready.error().message);
    }
}

TestDatabase::~TestDatabase() { dropTestDatabase(name_); }
