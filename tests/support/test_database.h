// A database of its own for a test: the settings point at the test server and a fresh
// database name, the schema is created through the pool, and the database is dropped
// at the end.
#pragma once

#include "core/settings.h"

#include <string>

// Settings for the test server (TANDREL_DB_*) with the given database name.
Settings testDatabaseSettings(const std::string& database);
// "t_" and random lower-case letters.
std::string uniqueTestDatabaseName();

class TestDatabase {
public:
    enum class Schema { Create, Skip };

    // Sets the settings and, with Schema::Create, runs initDB and initTables (throws
    // std::runtime_error with their error when they fail).
    explicit TestDatabase(Schema schema = Schema::Create);
    // Closes the pool and drops the database.
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
};
