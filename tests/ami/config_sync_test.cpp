// The PJSIP configuration sync against pbxsim and the real database.
#include "ami/config_sync.h"

#include "store/db.h"
#include "tests/ami/pbx_link_fixture.h"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

class ConfigSyncTest : public PbxLinkTest {
protected:
    std::string endpointConf() const override {
        return "[1001]\ntype=endpoint\ncallerid=Alice <1001>\n\n[1002]\ntype=endpoint\n";
    }

    // number|displayname|ver of every row, sorted.
    static std::vector<std::string> rows() {
        std::vector<std::string> out;
        auto result = dbQuery("SELECT number, displayname, ver FROM extensions", {});
        EXPECT_TRUE(result);
        if (result)
            for (const DbRow& row : *result) out.push_back(*row.text(0) + "|" + *row.text(1) + "|" + *row.text(2));
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> memory() {
        std::vector<std::string> out;
        for (const Extension& e : allExtensions()) out.push_back(e.Number + "|" + e.Displayname + "|" + e.Ver);
        std::sort(out.begin(), out.end());
        return out;
    }
    static void addStale(const std::string& number) {
        ASSERT_TRUE(dbExec("INSERT INTO extensions (number, displayname, ver) VALUES (?, 'old', 'old')", {number}));
        auto lock = lockStateExclusive();
        Extension stale;
        stale.Number = number;
        appendExtensionLocked(stale);
    }
};

TEST_F(ConfigSyncTest, SectionsBecomeExtensionsAndWhatLeftThePbxGoes) {
    addStale("1003");
    amiGetConfigJson(client_);
    auto synced = rows();
    ASSERT_EQ(synced.size(), 2u) << ::testing::PrintToString(synced);
    std::string stamp = synced[0].substr(synced[0].rfind('|') + 1);
    EXPECT_GE(stamp.size(), 20u);  // RFC 3339 to the second, "Z" or an offset
    EXPECT_EQ(synced, (std::vector<std::string>{"1001|Alice <1001>|" + stamp, "1002||" + stamp}));
    EXPECT_EQ(memory(), synced);  // 1003 left memory too
    // Memory holds what a reload of the rows gives, the columns the sync leaves to
    // their defaults included.
    const std::vector<Extension> inMemory = allExtensions();
    ASSERT_TRUE(dbLoadExtensions());
    EXPECT_EQ(allExtensions(), inMemory);

    // 1002 leaves the PBX; a sync right after (usually within the same second, so
    // with the same stamp) must still remove its row.
    home_.writeFile(home_.asterisk() + "/pjsip.endpoint.conf", "[1001]\ntype=endpoint\ncallerid=Alice <1001>\n");
    amiGetConfigJson(client_);
    ASSERT_EQ(rows().size(), 1u) << ::testing::PrintToString(rows());
    EXPECT_TRUE(rows()[0].starts_with("1001|Alice <1001>|"));
    EXPECT_EQ(memory(), rows());
}

TEST_F(ConfigSyncTest, BadRepliesChangeNothing) {
    addStale("1003");
    const std::vector<std::string> before = rows();
    struct Case {
        const char* name;
        AmiHeaders reply;
    };
    for (const Case& c : std::vector<Case>{
             {"refused", {{"Response", "Error"}, {"Message", "Config file has invalid format"}}},
             {"not an object", {{"Response", "Success"}, {"JSON", "[1,2]"}}},
             {"cut off", {{"Response", "Success"}, {"JSON", R"({"1001":{"callerid":"Al)"}}},
         }) {
        sim_->answerAction("GetConfigJSON", c.reply);
        amiGetConfigJson(client_);
        EXPECT_EQ(rows(), before) << c.name;
        EXPECT_EQ(extensionCount(), 1u) << c.name;
    }

    // No answer within 5 seconds.
    sim_->reset();
    sim_->silenceAction("GetConfigJSON");
    auto started = std::chrono::steady_clock::now();
    amiGetConfigJson(client_);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    EXPECT_EQ(rows(), before);
}

TEST_F(ConfigSyncTest, ANonObjectSectionIsSkippedAndRawBytesAreRead) {
    // As the PBX sends it: a raw TAB inside a value, repeated keys.
    sim_->answerAction("GetConfigJSON",
                       {{"Response", "Success"},
                        {"JSON", "{\"1001\":{\"callerid\":\"Al\tice <1001>\"},\"odd\":\"text\",\"1002\":{\"callerid\":"
                                 "\"Jose <1002>\",\"callerid\":\"Jos\xc3\xa9 <1002>\"}}"}});
    amiGetConfigJson(client_);
    auto synced = rows();
    ASSERT_EQ(synced.size(), 2u) << ::testing::PrintToString(synced);
    EXPECT_TRUE(synced[0].starts_with("1001|Al\tice <1001>|"));
    EXPECT_TRUE(synced[1].starts_with("1002|Jos\xc3\xa9 <1002>|")) << synced[1];  // the last of repeated keys
}

TEST_F(ConfigSyncTest, TwoSyncsAtOnceRunOneAfterTheOther) {
    sim_->answerAction("GetConfigJSON", {{"Response", "Success"}, {"JSON", R"({"1001":{"callerid":"A"}})"}}, 400ms);
    auto started = std::chrono::steady_clock::now();
    std::thread other([&] { amiGetConfigJson(client_); });
    amiGetConfigJson(client_);
    other.join();
    // Each sync asks for both endpoint files; overlapping, both would be done after
    // about two delays.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1600ms);
    EXPECT_EQ(sim_->actionsNamed("GetConfigJSON").size(), 4u);
}

TEST_F(ConfigSyncTest, ProvisionedEndpointsCountAndAnUnreadableCustomFileDeletesNothing) {
    home_.writeFile(home_.asterisk() + "/pjsip.endpoint_custom.conf",
                    "[quillon-endpoints](!)\ntype=endpoint\n[1005](quillon-endpoints)\ncallerid=1005 TD <1005>\n");
    addStale("1003");
    amiGetConfigJson(client_);
    auto files = sim_->actionsNamed("GetConfigJSON");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(AmiMessage{files[0]}.value("Filename"), "pjsip.endpoint.conf");
    EXPECT_EQ(AmiMessage{files[1]}.value("Filename"), "pjsip.endpoint_custom.conf");
    auto synced = rows();
    ASSERT_EQ(synced.size(), 3u) << ::testing::PrintToString(synced);
    EXPECT_TRUE(synced[2].starts_with("1005|1005 TD <1005>|"));

    // A custom file the PBX cannot parse: what was seen is refreshed, nothing goes.
    addStale("1004");
    home_.writeFile(home_.asterisk() + "/pjsip.endpoint_custom.conf", "orphan=1\n");
    amiGetConfigJson(client_);
    EXPECT_EQ(rows().size(), 4u) << ::testing::PrintToString(rows());
    EXPECT_EQ(extensionCount(), 4u);

    // No custom file at all: the PBX has no such endpoints.
    std::filesystem::remove(home_.asterisk() + "/pjsip.endpoint_custom.conf");
    amiGetConfigJson(client_);
    EXPECT_EQ(memory(), rows());
    EXPECT_EQ(rows().size(), 2u) << ::testing::PrintToString(rows());
}

TEST(StrictJsonText, EscapesOnlyWhatAJsonReaderRefuses) {
    EXPECT_EQ(strictJsonText("{\"a\":\"x\ty\"}"), "{\"a\":\"x\\u0009y\"}");
    EXPECT_EQ(strictJsonText("{\"a\":\"\xe9\"}"), "{\"a\":\"\\u00e9\"}");
    EXPECT_EQ(strictJsonText("{\"a\":\"\xc3\xa9 \\\" \\\\\"}"), "{\"a\":\"\xc3\xa9 \\\" \\\\\"}");
    EXPECT_EQ(strictJsonText("{\n\"a\" : 1}"), "{\n\"a\" : 1}");  // blanks between tokens stay
}

}  // namespace

namespace {

// A row the sync cannot write (here: a contacts column narrower than the contacts the
// directory holds, as in a database made before it was widened) still belongs to the
// PBX: the same pass never deletes it as stale.
TEST_F(ConfigSyncTest, ARowTheSyncCouldNotWriteIsNotDeleted) {
    amiGetConfigJson(client_);
    ASSERT_TRUE(dbExec("UPDATE extensions SET source = 'td', secret = 's3' WHERE number = '1002'", {}));
    ASSERT_TRUE(dbExec("ALTER TABLE extensions MODIFY contacts varchar(10) DEFAULT ''", {}));
    {
        auto lock = lockStateExclusive();
        findExtensionLocked("1002")->Contacts = "1002/sip:1002@127.0.0.1:5060;ob";
    }
    std::this_thread::sleep_for(1100ms);  // a stamp of its own
    amiGetConfigJson(client_);
    auto kept = dbQuery("SELECT source, secret FROM extensions WHERE number = '1002'", {});
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u) << "the row was deleted as stale";
    EXPECT_EQ(*(*kept)[0].text(0), "td");
    EXPECT_EQ(*(*kept)[0].text(1), "s3");
    EXPECT_TRUE(findExtension("1002").has_value());
}

// Contact lists longer than the column are stored cut to it, never refused.
TEST_F(ConfigSyncTest, ContactsAreCutToTheColumn) {
    Extension e;
    e.Number = "1005";
    for (int i = 0; i < 40; ++i) e.Contacts += "1005/sip:1005-" + std::to_string(i) + "@192.0.2.1:5060;ob,";
    ASSERT_GT(e.Contacts.size(), extensionContactsWidth);
    std::string expected = e.Contacts.substr(0, extensionContactsWidth);
    ASSERT_TRUE(dbUpsertExtension(DbContext{}, e));
    auto stored = dbQuery("SELECT contacts FROM extensions WHERE number = '1005'", {});
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(*(*stored)[0].text(0), expected);
}

}  // namespace
