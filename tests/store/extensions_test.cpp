// The extensions directory against a real database: extension upserts, stale-row
// deletion, the public flag and personal contacts, blocking, type-ahead searches.
#include "store/extensions.h"

#include "core/state.h"
#include "store/db.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

// Readable failure output.
static void PrintTo(const Extension& extension, std::ostream* out) { *out << encodeJson(OrderedJson(extension)); }

namespace {

// Gives each test StoreTest's database plus an empty in-memory directory. Tests arrange rows with
// plain SQL or the functions under test, then compare both sides: rows() shows what the database
// holds, findExtension() and allExtensions() what memory holds.
class ExtensionsStore : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The directory lives in process memory, so entries left by an earlier test would
        // otherwise still be there. The exclusive lock is held until SetUp returns, which covers
        // the clear.
        auto lock = lockStateExclusive();
        clearExtensionsLocked();
    }

    // The rows of a query, each as its columns joined by '|' (NULL as "NULL").
    static std::vector<std::string> rows(const std::string& sql, const DbParams& params = {}) {
        std::vector<std::string> out;
        for (const auto& row : query(sql, params)) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) {
                if (i > 0) line += '|';
                line += row[i];
            }
            out.push_back(line);
        }
        // Sorting makes the result independent of the order the server returns rows in. Expected
        // lists therefore have to be written in byte order of the joined text, such as
        // "alice|1001|Desk" before "alice|1002|Front desk".
        std::sort(out.begin(), out.end());
        return out;
    }

    static void addUser(const std::string& username, const std::string& name, const std::string& photo = "") {
        // An omitted photo is stored as an empty string, not left out of the INSERT, so the
        // type-ahead test can expect "albert|Albert||" with nothing between the last bars.
        exec("INSERT INTO users (username, name, photo) VALUES (?, ?, ?)", {username, name, photo});
    }
};

Extension numbered(const std::string& number, const std::string& ver = "") {
    Extension e;
    e.Number = number;
    e.Ver = ver;
    return e;
}

// The values differ from the column defaults wherever the upsert test can tell a write from a
// default: public "yes" against "no", direct_media and the four permissions "no" against "yes".
// Status, Contacts, Source and Ver stay empty, so a console write that touched those columns would
// blank them.
Extension consoleExtension(const std::string& number) {
    Extension e;
    e.Number = number;
    e.Displayname = "Console name";
    e.Secret = "s3cret";
    e.Webrtc = "yes";
    e.Mediaencryption = "no";
    e.Directmedia = "no";
    e.Public = "yes";
    e.Canblock = "no";
    e.Canunlist = "no";
    e.Canaddlist = "no";
    e.Candial = "no";
    return e;
}

TEST_F(ExtensionsStore, UpsertsTouchOnlyTheirOwnColumns) {
    const std::string columns =
        "SELECT number, displayname, status, contacts, source, secret, webrtc, media_encryption, direct_media, "
        "public, canblock, canunlist, canaddlist, candial, ver FROM extensions";

    // A new row from the sync gets the column defaults for everything else.
    Extension synced = numbered("1001", "2025-10-01T14:03:22+02:00");
    synced.Displayname = "Alice <1001>";
    synced.Status = "Reachable";
    synced.Contacts = "sip:1001@10.0.0.5";
    ASSERT_TRUE(dbUpsertExtension(DbContext{}, synced));
    // The defaults read from the row are empty source, secret and webrtc, then media_encryption
    // "no", direct_media "yes", public "no" and "yes" for the four permissions.
    EXPECT_EQ(rows(columns), std::vector<std::string>{"1001|Alice <1001>|Reachable|sip:1001@10.0.0.5||||no|yes|no|"
                                                      "yes|yes|yes|yes|2025-10-01T14:03:22+02:00"});

    // The console's write keeps status, contacts, source and ver.
    exec("UPDATE extensions SET source = 'td', email = 'a@example.com' WHERE number = '1001'");
    ASSERT_TRUE(dbUpsertExtensionAdmin(DbContext{}, consoleExtension("1001")));
    EXPECT_EQ(rows(columns), std::vector<std::string>{"1001|Console name|Reachable|sip:1001@10.0.0.5|td|s3cret|yes|no|"
                                                      "no|yes|no|no|no|no|2025-10-01T14:03:22+02:00"});

    // A later sync keeps the console's secret, public flag and permissions.
    synced.Displayname = "Alice";
    // Empty values from the sync have to be written like others: "Reachable" and the SIP address
    // must turn into empty columns, not survive because the new value is empty.
    synced.Status = "";
    synced.Contacts = "";
    synced.Ver = "2025-10-01T15:00:00+02:00";
    // If the sync wrote either of these columns, the word "ignored" would replace "s3cret" or
    // "yes" in the row compared below.
    synced.Secret = "ignored";
    synced.Public = "ignored";
    ASSERT_TRUE(dbUpsertExtension(DbContext{}, synced));
    EXPECT_EQ(rows(columns), std::vector<std::string>{"1001|Alice|||td|s3cret|yes|no|no|yes|no|no|no|no|"
                                                      "2025-10-01T15:00:00+02:00"});
    // Only the plain UPDATE above ever set the email, so its survival shows that neither kind of
    // upsert replaces the whole row.
    EXPECT_EQ(rows("SELECT email FROM extensions"), std::vector<std::string>{"a@example.com"});

    // The load takes the columns the directory keeps in memory; the rest stay empty.
    ASSERT_TRUE(dbLoadExtensions());
    auto loaded = findExtension("1001");
    ASSERT_TRUE(loaded);
    // Email, webrtc, direct_media and the permissions have values in the row, yet they are left
    // empty here, because equality with the loaded entry covers those fields too.
    Extension expected = numbered("1001", "2025-10-01T15:00:00+02:00");
    expected.Displayname = "Alice";
    expected.Source = "td";
    expected.Secret = "s3cret";
    expected.Public = "yes";
    EXPECT_EQ(*loaded, expected);
    // "100" is the beginning of the stored "1001"; a lookup has to match the whole number.
    EXPECT_FALSE(findExtension("100"));
    EXPECT_EQ(extensionCount(), 1u);
}

TEST_F(ExtensionsStore, UpsertErrorsNameTheQuotedNumber) {
    // A timeout of minus one second puts the deadline in the past before the call starts, so the
    // failure doesn't depend on how fast the database answers.
    auto expired = DbContext::withTimeout(std::chrono::seconds(-1));
    // The number is the six characters 10"0\1. In the message it stands in quotes with its own
    // quote and backslash escaped, giving "10\"0\\1".
    auto upserted = dbUpsertExtension(expired, numbered(R"(10"0\1)"));
    ASSERT_FALSE(upserted);
    EXPECT_EQ(upserted.error().message, R"(upsert extension "10\"0\\1": context deadline exceeded)");

    // A number longer than its column is refused by the database, and reported.
    auto tooLong = dbUpsertExtensionAdmin(DbContext{}, consoleExtension(std::string(26, '9')));
    ASSERT_FALSE(tooLong);
    // Just the start of the message is compared, because what follows the colon is the reason
    // reported for the refusal. The number has no characters to escape, so it appears unchanged
    // between the quotes.
    EXPECT_TRUE(tooLong.error().message.starts_with("upsert extension \"" + std::string(26, '9') + "\": "))
        << tooLong.error().message;
    EXPECT_TRUE(rows("SELECT number FROM extensions").empty());
}

TEST_F(ExtensionsStore, FailedLoadKeepsTheTable) {
    {
        auto lock = lockStateExclusive();
        // Number 900 exists in memory only. Finding it after the load therefore means the old
        // table was kept, since no row of the database could have brought it back.
        appendExtensionLocked(numbered("900"));
    }
    // The NULL display name is what makes the load fail. A load must not clear or partly replace
    // the table before every row has been read.
    exec("INSERT INTO extensions (number, displayname) VALUES ('1001', NULL)");
    EXPECT_FALSE(dbLoadExtensions());
    ASSERT_EQ(allExtensions().size(), 1u);
    EXPECT_EQ(allExtensions()[0].Number, "900");
}

TEST_F(ExtensionsStore, NumbersAreFoundThroughEveryChangeOfTheTable) {
    // Returns a copy of the text built while the shared lock is held, because the pointer from
    // findExtensionLocked refers to an entry of the table that another holder of the lock could
    // change or remove later.
    auto found = [](const std::string& number) {
        auto lock = lockStateShared();
        const Extension* e = findExtensionLocked(number);
        return e ? e->Number + "/" + e->Displayname : std::string("none");
    };
    {
        auto lock = lockStateExclusive();
        for (int n = 100; n < 110; ++n) appendExtensionLocked(numbered(std::to_string(n)));
        Extension twice = numbered("105");
        twice.Displayname = "second";
        appendExtensionLocked(twice);  // the first entry of a number is the one found
        // Removing 101 and 103 moves the entries behind them: 105 goes from sixth place to fourth,
        // 109 from tenth to eighth. A lookup that relied on the earlier places would return the
        // wrong entry or none.
        eraseExtensionsLocked([](const Extension& e) { return e.Number == "101" || e.Number == "103"; });
    }
    EXPECT_EQ(found("100"), "100/");
    EXPECT_EQ(found("101"), "none");
    // Nothing after the slash means the entry with the empty display name was found; the later
    // duplicate would give "105/second".
    EXPECT_EQ(found("105"), "105/");
    EXPECT_EQ(found("109"), "109/");
    EXPECT_EQ(found("10"), "none");

    exec("INSERT INTO extensions (number, displayname) VALUES ('7', 'loaded'), ('8', '')");
    ASSERT_TRUE(dbLoadExtensions());
    EXPECT_EQ(found("7"), "7/loaded");
    // A successful load replaces the table instead of merging into it, so numbers that were only
    // in memory are gone.
    EXPECT_EQ(found("100"), "none");
    {
        auto lock = lockStateExclusive();
        clearExtensionsLocked();
    }
    EXPECT_EQ(found("7"), "none");
}

TEST_F(ExtensionsStore, ThePublicFlagChangesTheRowAndTheTable) {
    exec("INSERT INTO extensions (number, displayname) VALUES ('7', 'Seven')");
    ASSERT_TRUE(dbLoadExtensions());
    ASSERT_TRUE(dbExtensionSetPublic("7", "1"));
    // This copy holds what the setter left in memory. Reloading from the database and comparing
    // with it shows that the row and the entry agree.
    const std::vector<Extension> inMemory = allExtensions();
    ASSERT_TRUE(dbLoadExtensions());
    EXPECT_EQ(allExtensions(), inMemory);
    // The comparison above would also hold if the setter had changed neither side, so the new flag
    // value is checked on its own.
    EXPECT_EQ(inMemory.at(0).Public, "1");
}

TEST_F(ExtensionsStore, StaleRowsAreDeletedAndCountedOnlyWhenAnyWent) {
    // Two rows carry "old" and one carries "new", which fixes the count of 2 in the printed line.
    for (auto [number, ver] : {std::pair{"1001", "old"}, {"1002", "old"}, {"1003", "new"}})
        ASSERT_TRUE(dbUpsertExtension(DbContext{}, numbered(number, ver)));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(dbDeleteExtensionsWithOldVersion(DbContext{}, "new"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "deleted 2 stale extensions (ver != new)\n");
    EXPECT_EQ(rows("SELECT number FROM extensions"), std::vector<std::string>{"1003"});

    testing::internal::CaptureStdout();
    ASSERT_TRUE(dbDeleteExtensionsWithOldVersion(DbContext{}, "new"));
    // Nothing is stale any more, so the second run deletes no rows and must print nothing, not a
    // line with a count of 0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    auto expired = dbDeleteExtensionsWithOldVersion(DbContext::withTimeout(std::chrono::seconds(-1)), "v\"2");
    ASSERT_FALSE(expired);
    // The error text quotes and escapes the version, so v"2 appears as "v\"2", while the line
    // printed on success shows the version bare.
    EXPECT_EQ(expired.error().message, R"(delete stale extensions (ver != "v\"2"): context deadline exceeded)");

    ASSERT_TRUE(dbDeleteExtension("1003"));
    EXPECT_TRUE(rows("SELECT number FROM extensions").empty());
}

TEST_F(ExtensionsStore, PublicFlagFillsEveryContactListThatLacksTheExtension) {
    addUser("alice", "Alice");
    addUser("bob", "Bob");
    addUser("carol", "Carol");
    exec("INSERT INTO extensions (number, displayname) VALUES ('1001', ''), ('1002', 'Front desk')");
    // Bob already has 1001 under a name of his own. The fill must neither add a second row for him
    // nor overwrite that name.
    exec("INSERT INTO mycontacts (username, number, displayname) VALUES ('bob', '1001', 'My Desk')");

    // The empty number and a number without a row in extensions are refused with the same message,
    // and the check after the loop shows that neither call added a contact.
    for (const std::string unknown : {"", "1009"}) {
        auto refused = dbExtensionSetPublic(unknown, "yes");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "13333: number != exten_num !!!");
    }
    EXPECT_EQ(rows("SELECT username FROM mycontacts"), std::vector<std::string>{"bob"});

    // "no" still adds the contacts; an empty display name becomes the number; bob keeps his name.
    ASSERT_TRUE(dbExtensionSetPublic("1001", "no"));
    EXPECT_EQ(rows("SELECT public FROM extensions WHERE number = '1001'"), std::vector<std::string>{"no"});
    EXPECT_EQ(rows("SELECT username, number, displayname FROM mycontacts"),
              (std::vector<std::string>{"alice|1001|1001", "bob|1001|My Desk", "carol|1001|1001"}));

    // The rename reaches each user who has the number, including bob, whose own "My Desk" becomes
    // "Desk".
    ASSERT_TRUE(dbMyContactSetDisplayname("1001", "Desk"));
    ASSERT_TRUE(dbRemoveExtensionFromMyContact("1001", "carol"));
    EXPECT_EQ(rows("SELECT username, displayname FROM mycontacts WHERE number = '1001'"),
              (std::vector<std::string>{"alice|Desk", "bob|Desk"}));

    // Start-up fills the lists for extensions whose flag is "1", and only those.
    exec("UPDATE extensions SET public = '1' WHERE number = '1002'");
    // Extension 1001 still has the flag "no" from above, so carol, who was just removed from it,
    // doesn't get it back. She does get 1002.
    ASSERT_TRUE(dbMyContactsInitIfNeeded());
    EXPECT_EQ(rows("SELECT username, number, displayname FROM mycontacts"),
              (std::vector<std::string>{"alice|1001|Desk", "alice|1002|Front desk", "bob|1001|Desk",
                                        "bob|1002|Front desk", "carol|1002|Front desk"}));
}

// Blocking doesn't check for an existing row, so a repeated block stores the pair twice.
// Unblocking has to delete by pair, not one row at a time, or bob would stay blocked after it.
TEST_F(ExtensionsStore, BlockingTwiceThenUnblockingOnceRemovesBoth) {
    ASSERT_TRUE(dbUpsertBlockedUser("alice", "bob", Blocking::Block));
    ASSERT_TRUE(dbUpsertBlockedUser("alice", "bob", Blocking::Block));
    ASSERT_TRUE(dbUpsertBlockedUser("alice", "carol", Blocking::Block));
    EXPECT_EQ(rows("SELECT blockedby, blockeduser FROM blockedusers"),
              (std::vector<std::string>{"alice|bob", "alice|bob", "alice|carol"}));

    ASSERT_TRUE(dbUpsertBlockedUser("alice", "bob", Blocking::Unblock));
    EXPECT_EQ(rows("SELECT blockedby, blockeduser FROM blockedusers"), std::vector<std::string>{"alice|carol"});

    // Empty names are accepted and change nothing.
    EXPECT_TRUE(dbUpsertBlockedUser("", "bob", Blocking::Block));
    // The empty name must not be taken as a wildcard: alice's row for carol has to survive.
    EXPECT_TRUE(dbUpsertBlockedUser("alice", "", Blocking::Unblock));
    EXPECT_EQ(rows("SELECT blockedby, blockeduser FROM blockedusers"), std::vector<std::string>{"alice|carol"});
}

TEST_F(ExtensionsStore, TypeAheadMatchesNamePrefixesButNeverTheRequester) {
    addUser("alice", "Alice", "a.png");
    addUser("alan", "Alan", "b.png");
    addUser("albert", "Albert");
    addUser("bob", "Bob");
    exec("INSERT INTO userextensions (username, extension) VALUES ('alan', '201'), ('alan', '202'), "
         "('bob', '301'), ('alice', '101')");

    // A set drops the order of the results, but it would also hide a user returned twice. The info
    // text holds each extension as "#", number and a space, so 201 and 202 give "#201 #202 " and a
    // user without extensions gives an empty string.
    auto contactKeys = [](const std::vector<Json>& found) {
        std::set<std::string> keys;
        for (const Json& entry : found)
            keys.insert(entry["username"].get<std::string>() + "|" + entry["name"].get<std::string>() + "|" +
                        entry["photo"].get<std::string>() + "|" + entry["info"].get<std::string>());
        return keys;
    };
    auto contacts = dbTypeAheadContacts("Al", "alice");
    ASSERT_TRUE(contacts);
    EXPECT_EQ(contactKeys(*contacts), (std::set<std::string>{"alan|Alan|b.png|#201 #202 ", "albert|Albert||"}));

    // The typed text is a LIKE pattern: % matches everybody but the requester.
    auto everyone = dbTypeAheadContacts("%", "alice");
    ASSERT_TRUE(everyone);
    EXPECT_EQ(contactKeys(*everyone),
              (std::set<std::string>{"alan|Alan|b.png|#201 #202 ", "albert|Albert||", "bob|Bob||#301 "}));
    auto nobody = dbTypeAheadContacts("Zed", "alice");
    ASSERT_TRUE(nobody);
    EXPECT_TRUE(nobody->empty());

    // The multiset keeps duplicates, so a binding returned twice would fail the comparison.
    auto extensionKeys = [](const std::vector<Json>& found) {
        std::multiset<std::string> keys;
        for (const Json& entry : found) {
            // Four keys are read below; the size check catches an entry that carries anything
            // more.
            EXPECT_EQ(entry.size(), 4u);
            keys.insert(entry["username"].get<std::string>() + "|" + entry["name"].get<std::string>() + "|" +
                        entry["photo"].get<std::string>() + "|" + entry["extension"].get<std::string>());
        }
        return keys;
    };
    auto extensions = dbTypeAheadExtensions("Al", "alice");
    ASSERT_TRUE(extensions);
    // Results here are one per binding: alan appears twice, and albert, who matches the prefix but
    // has no extension, doesn't appear.
    EXPECT_EQ(extensionKeys(*extensions), (std::multiset<std::string>{"alan|Alan|b.png|201", "alan|Alan|b.png|202"}));
    auto allBindings = dbTypeAheadExtensions("%", "bob");
    ASSERT_TRUE(allBindings);
    EXPECT_EQ(extensionKeys(*allBindings),
              (std::multiset<std::string>{"alan|Alan|b.png|201", "alan|Alan|b.png|202", "alice|Alice|a.png|101"}));
}

TEST(ExtensionRecord, JsonKeysInFieldOrderAndTracesHideTheSecret) {
    Extension e = numbered("1001", "v");
    e.Displayname = "A <b> & c";
    e.Secret = "s3cret";
    EXPECT_EQ(encodeJson(OrderedJson(e)),
              R"({"number":"1001","displayname":"A \u003cb\u003e \u0026 c","email":"","status":"","contacts":"",)"
              R"("source":"","secret":"s3cret","devicetype":"","public":"","webrtc":"","media_encryption":"",)"
              R"("direct_media":"","canblock":"","canunlist":"","canaddlist":"","candial":"","ver":"v"})");
    // Decoding must restore each field, including the escaped characters and the secret.
    EXPECT_EQ(OrderedJson(e).get<Extension>(), e);
    EXPECT_EQ(extensionTraceText(e).find("s3cret"), std::string::npos);
}

}  // namespace
