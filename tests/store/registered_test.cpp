// Device registrations against a real database: the save and load round trip, rows
// removed from memory leaving the database (also within one second), a refused row
// stopping its save, saves that write only what changed and the full saves that
// rewrite everything, and grouped saves under many concurrent callers.
#include "store/registered.h"

#include "core/state.h"
#include "store/db.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <thread>

// Readable failure output.
static void PrintTo(const WSRegister& registration, std::ostream* out) {
    *out << encodeJson(OrderedJson(registration));
}

namespace {

// Pads the seed with "x" to 64 bytes, long enough to count as a valid token. Seeds such as "t1"
// and "t11" stay different after padding.
std::string token(const std::string& seed) {
    std::string t = seed;
    while (t.size() < 64) t += 'x';
    return t;
}

// A fully filled registration whose Ver stays empty, since the stamp comes from the save. Name and
// Photo are set so that the tests can see them missing after a load.
WSRegister registration(const std::string& exten, const std::string& deviceToken, const std::string& username) {
    WSRegister r;
    r.Exten = exten;
    r.Username = username;
    r.Name = "Name of " + username;
    r.Photo = username + ".png";
    r.Device_Token = deviceToken;
    r.Device_Type = "ios";
    r.Remote_Addr = "203.0.113.7:50412";
    r.Contact_Name = exten;
    r.Contact_Host = "10.0.0.5";
    r.Contact_Transport = "wss";
    r.Register_Status = 1;
    r.Awake_Status = "1";
    r.Date = "2025-10-01T14:03:22+02:00";
    return r;
}

void setTable(std::vector<WSRegister> table) {
    auto lock = lockStateExclusive();
    registeredLocked() = std::move(table);
}

// What the database keeps of a registration: no Name or Photo, and its stamp.
WSRegister stored(WSRegister r, const std::string& ver) {
    // The parameter is a copy, so the caller's registration keeps its Name and Photo.
    r.Name.clear();
    r.Photo.clear();
    r.Ver = ver;
    return r;
}

// Despite its name this is a strict ordering for std::sort: true when a comes before b by
// extension and then token, false when the two keys are equal.
bool sameRegistration(const WSRegister& a, const WSRegister& b) {
    return std::tie(a.Exten, a.Device_Token) < std::tie(b.Exten, b.Device_Token);
}

std::vector<WSRegister> sortedByKey(std::vector<WSRegister> table) {
    std::sort(table.begin(), table.end(), sameRegistration);
    return table;
}

// Gives each stored row as "exten/token", in key order. A failed query is reported as a test
// failure and yields an empty list.
std::vector<std::string> storedKeys() {
    auto rows = dbQuery("SELECT exten, device_token FROM registered ORDER BY exten, device_token");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    std::vector<std::string> keys;
    if (rows)
        for (const DbRow& row : *rows) keys.push_back(*row.text(0) + "/" + *row.text(1));
    return keys;
}

// The registrations table and the stamp source are process-wide, so they are reset on both sides
// of each test, around the database that StoreTest manages.
class RegisteredStore : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        setTable({});
        setRegisteredStampSource({});
    }
    void TearDown() override {
        // Tests install a source that captures a local string by reference. That string is gone
        // once the test body ends, so the source must be dropped before any later save could call
        // it.
        setRegisteredStampSource({});
        setTable({});
        StoreTest::TearDown();
    }
};

TEST_F(RegisteredStore, SaveAndLoadRoundTrip) {
    // Enough rows to go through every statement size of the save.
    std::vector<WSRegister> table;
    // The extensions repeat over 1000 to 1006, but each token is different, so the 627 pairs of
    // extension and token are unique and none overwrites another.
    for (int i = 0; i < 627; ++i)
        table.push_back(registration(std::to_string(1000 + i % 7), token("t" + std::to_string(i)), "user"));
    // A zero status and an empty address have to come back as they were, not as a default or as a
    // missing value.
    table[3].Register_Status = 0;
    table[4].Remote_Addr = "";
    setTable(table);

    ASSERT_TRUE(dbSaveRegistered());
    // Memory now holds a row that was not saved, so the comparison fails unless the load replaces
    // the table completely.
    setTable({registration("9999", token("gone"), "nobody")});
    ASSERT_TRUE(dbLoadRegistered());

    std::vector<WSRegister> loaded = allRegistered();
    ASSERT_EQ(loaded.size(), table.size());
    // One save wrote all the rows, so the stamp of the first must be the stamp of each; the
    // comparison below relies on that.
    const std::string ver = loaded.front().Ver;
    // The real clock is in use here, so only the form can be checked: date and time to the second,
    // then Z or an offset.
    EXPECT_TRUE(std::regex_match(ver, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << ver;
    std::vector<WSRegister> expected;
    for (const WSRegister& r : table) expected.push_back(stored(r, ver));
    EXPECT_EQ(sortedByKey(loaded), sortedByKey(expected));
}

TEST_F(RegisteredStore, LongIpv6AddressIsStoredCutAndNeverFailsTheSave) {
    // This text is 39 characters long and the database keeps the first 24, up to the colon after
    // "8a2e". The IPv4 address of the other row has 17 and fits whole.
    const std::string ipv6 = "[2001:db8:85a3:1:2:8a2e:370:7334]:50412";
    std::vector<WSRegister> table = {registration("1001", token("a"), "ann"), registration("1002", token("b"), "bob")};
    table[0].Remote_Addr = ipv6;
    setTable(table);

    ASSERT_TRUE(dbSaveRegistered());
    EXPECT_EQ(allRegistered()[0].Remote_Addr, ipv6);  // memory keeps the whole text
    ASSERT_TRUE(dbLoadRegistered());
    std::vector<WSRegister> loaded = sortedByKey(allRegistered());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].Remote_Addr, ipv6.substr(0, 24));
    EXPECT_EQ(loaded[1].Remote_Addr, "203.0.113.7:50412");
}

TEST_F(RegisteredStore, RemovedRegistrationLeavesAtTheNextSaveEvenWithinTheSameSecond) {
    std::string stamp = "2025-10-01T14:03:22+02:00";
    // The source reads the variable by reference, so assigning to stamp changes what the next save
    // uses.
    setRegisteredStampSource([&] { return stamp; });
    WSRegister a = registration("1001", token("a"), "alice");
    WSRegister b = registration("1002", token("b"), "bob");
    WSRegister c = registration("1003", token("c"), "carol");

    setTable({a, b, c});
    ASSERT_TRUE(dbSaveRegistered());
    // Same stamp: "ver <> stamp" alone would leave b behind.
    setTable({a, c});
    ASSERT_TRUE(dbSaveRegistered());
    EXPECT_EQ(storedKeys(), (std::vector<std::string>{"1001/" + a.Device_Token, "1003/" + c.Device_Token}));

    // A new second: rows of the earlier stamp go by their stamp.
    stamp = "2025-10-01T14:03:23+02:00";
    setTable({c});
    ASSERT_TRUE(dbSaveRegistered());
    EXPECT_EQ(storedKeys(), std::vector<std::string>{"1003/" + c.Device_Token});

    // A registration that comes back within the same second is kept.
    setTable({c, a});
    // The row of a returns here and c returns two saves later, all under one stamp. A removal
    // remembered from the save in between must not delete c again once it is back in memory.
    ASSERT_TRUE(dbSaveRegistered());
    setTable({a});
    ASSERT_TRUE(dbSaveRegistered());
    setTable({a, c});
    ASSERT_TRUE(dbSaveRegistered());
    ASSERT_TRUE(dbLoadRegistered());
    // Both rows carry the later stamp: each left the database and was written anew when it
    // returned, although c was first saved a second earlier.
    EXPECT_EQ(sortedByKey(allRegistered()), sortedByKey({stored(a, stamp), stored(c, stamp)}));
}

TEST_F(RegisteredStore, RefusedRowStopsTheSaveBeforeItsDeletions) {
    std::string stamp = "2025-10-01T14:03:22+02:00";
    setRegisteredStampSource([&] { return stamp; });
    WSRegister a = registration("1001", token("a"), "alice");
    WSRegister b = registration("1002", token("b"), "bob");
    // A token of 129 characters is too long for its column, so the database refuses this row
    // whenever a save tries to write it.
    WSRegister refused = registration("1003", std::string(129, 'r'), "carol");
    setTable({a, b});
    ASSERT_TRUE(dbSaveRegistered());

    // b leaves memory, but the refused row stops the save: nothing is deleted.
    for (std::string next : {"2025-10-01T14:03:22+02:00", "2025-10-01T14:03:30+02:00"}) {
        // The first round saves within the same second as the earlier save, the second one eight
        // seconds later, so deletion is held back both for rows that share the stamp and for rows
        // with an older one.
        stamp = next;
        // This changes a in the first round only, so the second failed save has no reason to write
        // it again and its stamp stays at 14:03:22.
        a.Awake_Status = "0";
        setTable({a, refused});
        EXPECT_FALSE(dbSaveRegistered());
        EXPECT_EQ(storedKeys(), (std::vector<std::string>{"1001/" + a.Device_Token, "1002/" + b.Device_Token}));
        EXPECT_EQ(allRegistered().size(), 2u) << "memory is unaffected";
    }

    // Once the row is gone, the next save completes and removes b. a is unchanged since
    // the first failed save wrote it, so it keeps that save's stamp.
    stamp = "2025-10-01T14:03:31+02:00";
    setTable({a});
    ASSERT_TRUE(dbSaveRegistered());
    ASSERT_TRUE(dbLoadRegistered());
    EXPECT_EQ(allRegistered(), std::vector<WSRegister>{stored(a, "2025-10-01T14:03:22+02:00")});
}

TEST_F(RegisteredStore, ConcurrentChangesAndSavesEndWithTheDatabaseEqualToMemory) {
    constexpr int threads = 8;
    constexpr int rounds = 40;
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &failures] {
            // Each thread has an extension of its own, 2000 to 2007, so no other thread touches
            // its rows and it can compare them with memory after each save.
            const std::string exten = std::to_string(2000 + t);
            for (int round = 0; round < rounds; ++round) {
                // Only five tokens per thread means the same keys are added, changed and withdrawn
                // again and again. Token 0 is added in round 0, withdrawn in round 5, since 5 % 3
                // is 2, and added again in round 10.
                const std::string deviceToken = token("d" + std::to_string(t) + "-" + std::to_string(round % 5));
                // The round number differs each time, so a row left from an earlier round can't
                // pass for the present one.
                const std::string awake = std::to_string(round);
                {
                    auto lock = lockStateExclusive();
                    auto& table = registeredLocked();
                    // Every third round withdraws the registration, like a token moving away.
                    RegisteredMatch match = findRegisteredLocked(exten, deviceToken);
                    if (match.position >= 0 && round % 3 == 2) {
                        // The position is still right because the exclusive lock has been held
                        // since the lookup; releasing it in between would let another thread's
                        // erase move the rows.
                        table.erase(table.begin() + match.position);
                    } else if (match.position >= 0) {
                        table[match.position].Awake_Status = awake;
                    } else {
                        WSRegister r = registration(exten, deviceToken, "user" + std::to_string(t));
                        r.Awake_Status = awake;
                        table.push_back(r);
                    }
                }
                // The save runs after the block has released the lock, so other threads can change
                // the table or start saves of their own meanwhile.
                if (!dbSaveRegistered()) ++failures;
                // Whatever save served this call included the change just made.
                auto row = dbQuery("SELECT awake_status FROM registered WHERE exten = ? AND device_token = ?",
                                   {exten, deviceToken});
                auto inMemory = findRegistered(exten, deviceToken);
                // A registration in memory needs exactly one row with the same awake status, and a
                // withdrawn one needs none. Mismatches are only counted here and asserted after
                // the threads have joined.
                if (!row || row->size() != (inMemory.registration ? 1u : 0u) ||
                    (inMemory.registration && *row->front().text(0) != inMemory.registration->Awake_Status))
                    ++failures;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);

    // Rows carry the stamp of the save that last wrote them; a full save gives them one.
    std::vector<WSRegister> memory = allRegistered();
    ASSERT_TRUE(dbLoadRegistered());
    std::vector<WSRegister> loaded = allRegistered();
    ASSERT_FALSE(loaded.empty());
    std::vector<WSRegister> expected;
    for (const WSRegister& r : memory) expected.push_back(stored(r, ""));
    // The rows were written by different saves, so their stamps may differ; they are cleared on
    // both sides before comparing.
    for (WSRegister& r : loaded) r.Ver.clear();
    EXPECT_EQ(sortedByKey(loaded), sortedByKey(expected));

    // The load dropped Name and Photo from memory, so the earlier table is put back. The full save
    // then writes all rows under one stamp, and the first row's Ver can stand for the others.
    setTable(memory);
    requestFullRegisteredSave();
    ASSERT_TRUE(dbSaveRegistered());
    ASSERT_TRUE(dbLoadRegistered());
    loaded = allRegistered();
    ASSERT_FALSE(loaded.empty());
    expected.clear();
    for (const WSRegister& r : memory) expected.push_back(stored(r, loaded.front().Ver));
    EXPECT_EQ(sortedByKey(loaded), sortedByKey(expected));
}

// Maps "exten/token" to the contact host and the stamp, with NULL shown as the text "NULL", so
// that it differs from an empty column.
std::map<std::string, std::pair<std::string, std::string>> storedHostsAndStamps() {
    std::map<std::string, std::pair<std::string, std::string>> found;
    auto rows = dbQuery("SELECT exten, device_token, contact_host, ver FROM registered");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    if (rows)
        for (const DbRow& row : *rows) found[*row.text(0) + "/" + *row.text(1)] = {row.text(2).value_or("NULL"), row.text(3).value_or("NULL")};
    return found;
}

TEST_F(RegisteredStore, SavesWriteWhatChangedAndAFullSaveRewritesEverything) {
    std::string stamp = "2025-10-01T14:03:22+02:00";
    setRegisteredStampSource([&] { return stamp; });
    WSRegister a = registration("1001", token("a"), "alice");
    WSRegister b = registration("1002", token("b"), "bob");
    setTable({a, b});
    ASSERT_TRUE(dbSaveRegistered());

    // Changed behind the saver's back: a row nobody has in memory and an edited value.
    ASSERT_TRUE(dbExec("INSERT INTO registered (exten, device_token, username, ver) VALUES ('1009', ?, 'stray', 'old')",
                       {token("stray")}));
    ASSERT_TRUE(dbExec("UPDATE registered SET contact_host = 'edited' WHERE exten = '1001'"));

    stamp = "2025-10-01T14:03:25+02:00";
    // Only b differs from what was last saved, so only b should be written under the new stamp.
    b.Contact_Host = "10.0.0.9";
    setTable({a, b});
    ASSERT_TRUE(dbSaveRegistered());
    const std::string keyA = "1001/" + a.Device_Token, keyB = "1002/" + b.Device_Token,
                      keyStray = "1009/" + token("stray");
    // Row a keeps both the edited host and its old stamp, because a save compares memory with what
    // it last wrote, not with the database. The stray row stays for the same reason: it was not
    // among the rows saved before.
    EXPECT_EQ(storedHostsAndStamps(),
              (std::map<std::string, std::pair<std::string, std::string>>{
                  {keyA, {"edited", "2025-10-01T14:03:22+02:00"}},
                  {keyB, {"10.0.0.9", "2025-10-01T14:03:25+02:00"}},
                  {keyStray, {"NULL", "old"}}}));

    // A full save: every row again under one stamp, every other row gone.
    stamp = "2025-10-01T14:03:26+02:00";
    requestFullRegisteredSave();
    ASSERT_TRUE(dbSaveRegistered());
    ASSERT_TRUE(dbLoadRegistered());
    // The full save puts back the host of a that had been edited, removes the stray row and gives
    // both remaining rows the new stamp.
    EXPECT_EQ(sortedByKey(allRegistered()), sortedByKey({stored(a, stamp), stored(b, stamp)}));

    // An unchanged table writes nothing, and a later removal still deletes the row.
    setTable({a, b});
    ASSERT_TRUE(dbSaveRegistered());
    setTable({b});
    ASSERT_TRUE(dbSaveRegistered());
    EXPECT_EQ(storedKeys(), std::vector<std::string>{keyB});
}

TEST_F(RegisteredStore, RowsAfterARefusedOneAreWrittenByTheNextSave) {
    std::string stamp = "2025-10-01T14:03:22+02:00";
    setRegisteredStampSource([&] { return stamp; });
    std::vector<WSRegister> table;
    // Thirty rows with distinct keys, and the one that will leave makes 31.
    for (int i = 0; i < 30; ++i) table.push_back(registration(std::to_string(3000 + i), token("r" + std::to_string(i)), "user"));
    WSRegister leaving = registration("3999", token("leaving"), "user");
    table.push_back(leaving);
    setTable(table);
    ASSERT_TRUE(dbSaveRegistered());

    // Every row changes, one is refused in the middle and one leaves memory.
    stamp = "2025-10-01T14:03:40+02:00";
    // The last element is the leaving registration, so the table goes back to its thirty rows.
    table.pop_back();
    for (WSRegister& r : table) r.Awake_Status = "0";
    std::vector<WSRegister> withRefused = table;
    // With the refused row at position 10, there are rows both before and after it when the save
    // fails.
    withRefused.insert(withRefused.begin() + 10, registration("3100", std::string(129, 'r'), "user"));
    setTable(withRefused);
    EXPECT_FALSE(dbSaveRegistered());
    // The 31 are the thirty changed rows and the leaving one; the refused row isn't stored.
    EXPECT_EQ(storedKeys().size(), 31u) << "no deletion after a refused row";

    setTable(table);
    ASSERT_TRUE(dbSaveRegistered());
    ASSERT_TRUE(dbLoadRegistered());
    std::vector<WSRegister> loaded = allRegistered();
    for (WSRegister& r : loaded) r.Ver.clear();
    std::vector<WSRegister> expected;
    for (const WSRegister& r : table) expected.push_back(stored(r, ""));
    // Each row must now have awake status "0". Rows that the failed save didn't write must not
    // have been remembered as saved, or they would keep the old "1".
    EXPECT_EQ(sortedByKey(loaded), sortedByKey(expected));
}

// What the saver remembers belongs to one database: the first save on another writes
// every row, even ones that did not change.
TEST(RegisteredStoreDatabases, TheFirstSaveOnAnotherDatabaseWritesEveryRow) {
    // Uses TEST without the fixture because it needs two databases one after the other, so it also
    // has to fill and empty the table itself.
    WSRegister a = registration("1001", token("a"), "alice");
    setTable({a});
    {
        TestDatabase first;
        ASSERT_TRUE(dbSaveRegistered());
    }
    TestDatabase second;
    // Memory is the same as at the first save. If the saver went by its memory of the first
    // database, it would find nothing to write and leave this one empty.
    ASSERT_TRUE(dbSaveRegistered());
    EXPECT_EQ(storedKeys(), std::vector<std::string>{"1001/" + a.Device_Token});
    setTable({});
}

TEST_F(RegisteredStore, LookupsAndInvalidTokenCleanup) {
    WSRegister a1 = registration("1001", token("a"), "alice");
    WSRegister a2 = registration("1002", token("a"), "alice");
    WSRegister shortToken = registration("1003", "0123456789", "bob");
    WSRegister emptyToken = registration("1004", "", "bob");
    WSRegister edge = registration("1005", std::string(32, 'e'), "carol");
    // The order matters below: a2 is at position 2 behind the short token, and the two rows with
    // the same token are not neighbours.
    setTable({a1, shortToken, a2, emptyToken, edge});

    RegisteredMatch found = findRegistered("1002", token("a"));
    EXPECT_EQ(found.position, 2);
    EXPECT_EQ(found.registration, a2);
    // The three misses are a wrong token, an extension that is only the beginning of a stored one,
    // and a token that differs in case alone.
    for (auto [exten, deviceToken] : {std::pair{"1002", token("b")}, {"100", token("a")}, {"1001", token("A")}}) {
        RegisteredMatch missing = findRegistered(exten, deviceToken);
        EXPECT_EQ(missing.position, -1);
        EXPECT_FALSE(missing.registration);
    }
    EXPECT_EQ(findAllRegisteredWithDeviceToken(token("a")), (std::vector<WSRegister>{a1, a2}));
    EXPECT_TRUE(findAllRegisteredWithDeviceToken(token("z")).empty());

    ASSERT_TRUE(dbSaveRegistered());
    // A save doesn't filter by token length: the short and the empty token are stored too until
    // the cleanup removes them.
    EXPECT_EQ(storedKeys().size(), 5u);
    // 31 bytes and less are invalid; 32 is enough. The removal is saved.
    EXPECT_EQ(deleteRegisteredInvalidDeviceToken(), 2u);
    EXPECT_EQ(allRegistered(), (std::vector<WSRegister>{a1, a2, edge}));
    // No explicit save stands between the removal and this check, so the removal itself must have
    // reached the database.
    EXPECT_EQ(storedKeys(), (std::vector<std::string>{"1001/" + a1.Device_Token, "1002/" + a2.Device_Token,
                                                      "1005/" + edge.Device_Token}));
    EXPECT_EQ(deleteRegisteredInvalidDeviceToken(), 0u);
}

TEST_F(RegisteredStore, UnreadableRowFailsTheLoadAndKeepsTheTable) {
    WSRegister kept = registration("1001", token("a"), "alice");
    setTable({kept});
    // The INSERT leaves out most columns, and contact_host, for one, is then NULL. Such a row must
    // fail the load as a whole, not be skipped or loaded in part.
    ASSERT_TRUE(dbExec("INSERT INTO registered (exten, device_token, username) VALUES ('1002', ?, 'bob')",
                       {token("b")}));
    EXPECT_FALSE(dbLoadRegistered());
    EXPECT_EQ(allRegistered(), std::vector<WSRegister>{kept});
}

TEST(RegisteredRecord, JsonKeysInFieldOrderAndTracesHideTokens) {
    WSRegister r = registration("1001", token("secret-token"), "alice");
    r.Ver = "v1";
    // The status is written as a number, while the awake status is a string. The token appears in
    // full here, unlike in the trace text checked below.
    EXPECT_EQ(encodeJson(OrderedJson(r)),
              R"({"exten":"1001","username":"alice","name":"Name of alice","photo":"alice.png",)"
              R"("device_token":")" + r.Device_Token + R"(","device_type":"ios","remote_addr":"203.0.113.7:50412",)"
              R"("contact_name":"1001","contact_host":"10.0.0.5","contact_transport":"wss","register_status":1,)"
              R"("awake_status":"1","date":"2025-10-01T14:03:22+02:00","ver":"v1"})");
    // The seed stands at the start of the token, so a trace that showed the token, or its first
    // twelve characters, would be caught.
    EXPECT_EQ(registeredTraceText({r}).find("secret-token"), std::string::npos);
}

}  // namespace
