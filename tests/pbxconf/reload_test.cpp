// The start-up reload: the PJSIP files, then registrations, bindings and users, and
// where it stops when one of them fails.
#include "pbxconf/reload.h"

#include "store/db.h"
#include "store/registered.h"
#include "store/userextensions.h"
#include "store/users.h"
#include "tests/pbxconf/pjsip_fixture.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs the start-up reload against real files and a test database, then reads the loaded tables
// back through their accessors. The first test breaks a file in the middle of the file loads, the
// second lets the reload succeed and then breaks the registrations. Both show that steps run in
// order, that tables loaded before the failure keep their new contents, and that the failing step
// leaves its old table standing.
TEST_F(PjsipFiles, ReloadAfterStartupStopsAtTheUnreadableFileAndKeepsItsTable) {
    writeAllFour();
    ASSERT_TRUE(loadExtensionsAuth());
    ASSERT_TRUE(loadEndpoints());
    writeConf("pjsip.auth.conf", "[1002-auth]\npassword=two\nusername=1002\n");
    fs::remove(confPath("pjsip.endpoint.conf"));
    // The custom file holds a new endpoint, so a reload that skipped the missing file and read on
    // would show 1002 in the table checked below.
    writeConf("pjsip.endpoint_custom.conf", "[1002](quillon-endpoints)\naors=1002\n");

    // The database is not reached: no pool is needed for this reload.
    auto reloaded = reloadTandrel();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().exitStatus, 1);
    EXPECT_EQ(reloaded.error().message, "open " + confPath("pjsip.endpoint.conf") + ": no such file or directory");
    EXPECT_EQ(allExtensionsAuth(), (ExtensionsAuthTable{{"1001", "one"}, {"1002", "two"}}));
    EXPECT_EQ(allEndpoints(), (EndpointsTable{{"1001", {{"callerid", "Alice <1001>"}}}}));
}

TEST_F(PjsipFiles, ReloadLoadsRegistrationsBindingsAndUsersAndReportsAFailedRegistrationsLoad) {
    TestDatabase database;
    writeAllFour();
    ASSERT_TRUE(dbExec("INSERT INTO users (username) VALUES (?)", {std::string("alice")}));
    ASSERT_TRUE(dbExec("INSERT INTO userextensions (username, extension) VALUES (?, ?)",
                       {std::string("alice"), std::string("1001")}));
    // The insert names no columns, so its fourteen values must match the table's column count and
    // order.
    ASSERT_TRUE(dbExec("INSERT INTO registered VALUES ('1001', 'alice', '', '', ?, 'ios', '', '', '', '', 1, '1', '', '')",
                       {std::string(40, 't')}));

    auto reloaded = reloadTandrel();
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(findExtensionAuth("1001"), "one");
    EXPECT_EQ(allRegistered().size(), 1u);
    ASSERT_EQ(allUserExtensions().size(), 1u);
    EXPECT_EQ(allUserExtensions()[0].Extension, "1001");
    EXPECT_TRUE(isKnownUsername("alice"));

    // A failed registrations load stops the reload before bindings and users.
    ASSERT_TRUE(dbExec("INSERT INTO users (username) VALUES (?)", {std::string("bob")}));
    ASSERT_TRUE(dbExec("DROP TABLE registered"));
    auto failed = reloadTandrel();
    ASSERT_FALSE(failed);
    // A failed registrations load gives exit status 2, while the unreadable file above gave 1.
    EXPECT_EQ(failed.error().exitStatus, 2);
    EXPECT_EQ(allRegistered().size(), 1u);
    EXPECT_FALSE(isKnownUsername("bob"));
}

}  // namespace
