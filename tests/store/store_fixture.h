// The fixture the store tests share: a database of its own for each test, and the
// helpers for running SQL and reading rows back. UserStoreTest also starts from the
// users and bindings loaded and no hooks plugged in.
#pragma once

#include "store/db.h"
#include "store/user_hooks.h"
#include "store/userextensions.h"
#include "store/users.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { database = std::make_unique<TestDatabase>(); }
    void TearDown() override { database.reset(); }

    static void exec(const std::string& sql, const DbParams& params = {}) {
        auto done = dbExec(sql, params);
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }
    // The rows of a query, each as its columns (NULL as "NULL").
    static std::vector<std::vector<std::string>> query(const std::string& sql, const DbParams& params = {}) {
        std::vector<std::vector<std::string>> result;
        auto rows = dbQuery(sql, params);
        EXPECT_TRUE(rows) << sql;
        if (!rows) return result;
        for (const auto& row : *rows) {
            std::vector<std::string> columns;
            for (size_t i = 0; i < row.size(); ++i) columns.push_back(row.text(i).value_or("NULL"));
            result.push_back(columns);
        }
        return result;
    }

    std::unique_ptr<TestDatabase> database;
};

class UserStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        setUserStoreHooks({});
        ASSERT_TRUE(dbLoadUsers());
        ASSERT_TRUE(dbLoadUserExtensions());
    }
    void TearDown() override {
        setUserStoreHooks({});
        StoreTest::TearDown();
    }
};
