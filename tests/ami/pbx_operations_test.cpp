// Call control, events and the error test against pbxsim: exact headers of each
// action, the PBX's verdict, and the effects of the events on the tables and files.
#include "ami/actions.h"
#include "ami/call_control.h"
#include "ami/config_sync.h"
#include "ami/contact_status.h"
#include "ami/events.h"
#include "core/json.h"
#include "store/db.h"
#include "store/userextensions.h"
#include "tests/ami/pbx_link_fixture.h"

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Tests compare what the simulator recorded with what the calls returned, and read effects of
// events from memory, the database and the working directory.
class PbxOperationsTest : public PbxLinkTest {
protected:
    // The ActionID is removed because it differs from request to request. With nothing recorded
    // the result is an empty list, so a comparison fails cleanly where back() on an empty vector
    // would be undefined.
    AmiHeaders lastAction(const std::string& name) {
        auto sent = sim_->actionsNamed(name);
        return sent.empty() ? AmiHeaders{} : withoutActionId(sent.back());
    }
    // "status|contacts" of the extension's row in the database, "?" without one.
    static std::string storedStatusAndContacts(const std::string& number) {
        // A refused query and a missing row both give "?", which differs from "|", the value of a
        // row with both columns empty.
        auto row = dbQuery("SELECT status, contacts FROM extensions WHERE number = ?", {number});
        return row && !row->empty() ? *(*row)[0].text(0) + "|" + *(*row)[0].text(1) : std::string("?");
    }
    // A relative path resolves against the test's home, since the fixture changes into it. A file
    // that cannot be opened reads as empty text, so a test can poll for one that is not written
    // yet.
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(PbxOperationsTest, CallControlSendsExactHeadersAndReportsTheVerdict) {
    // The simulator refuses an action on a channel outside this list, which is how the failing
    // cases below get their verdict.
    sim_->setChannels({{{"Channel", "PJSIP/1001-a1"}}, {{"Channel", "PJSIP/1002-b2"}}});

    EXPECT_TRUE(amiPark(client_, "PJSIP/1001-a1"));
    EXPECT_EQ(lastAction("Park"), (AmiHeaders{{"Action", "Park"}, {"Channel", "PJSIP/1001-a1"}, {"Timeout", "120000"}}));
    EXPECT_FALSE(amiPark(client_, "PJSIP/9999-zz"));  // "Channel does not exist"

    EXPECT_TRUE(amiAtxFer(client_, "PJSIP/1001-a1", "1003", "from-internal"));
    EXPECT_EQ(lastAction("Atxfer"), (AmiHeaders{{"Action", "Atxfer"}, {"Channel", "PJSIP/1001-a1"},
                                                {"Exten", "1003"}, {"Context", "from-internal"}}));
    EXPECT_TRUE(amiMuteAudio(client_, "PJSIP/1001-a1", "in", "on"));
    EXPECT_EQ(lastAction("MuteAudio"), (AmiHeaders{{"Action", "MuteAudio"}, {"Channel", "PJSIP/1001-a1"},
                                                   {"Direction", "in"}, {"State", "on"}}));
    EXPECT_FALSE(amiMuteAudio(client_, "PJSIP/gone-1", "in", "on"));  // "No such channel"
    EXPECT_TRUE(amiMuteAudio(client_, "PJSIP/1001-a1", "both", "on"));    // the PBX's "all"
    // The caller's word is translated before sending: "both" goes in and "all" reaches the PBX.
    EXPECT_EQ(AmiMessage{lastAction("MuteAudio")}.value("Direction"), "all");

    EXPECT_TRUE(amiCoreShowChannels(client_));
    EXPECT_EQ(lastAction("CoreShowChannels"), (AmiHeaders{{"Action", "CoreShowChannels"}}));

    // Without a session nothing is sent.
    size_t sent = sim_->actions().size();
    // The count covers actions of every name, so no other action may slip out either.
    EXPECT_FALSE(amiPark(nullptr, "PJSIP/1001-a1"));
    EXPECT_EQ(sim_->actions().size(), sent);
}

// The party a parked call returns to: the one the app names, else the one bridged with
// the parked channel when the park is asked for.
TEST_F(PbxOperationsTest, ParkNamesThePartyTheCallReturnsTo) {
    struct Case {
        std::string channel, named, expected;
    };
    // In the first case 1002-b2 and 1001-a1 share bridge b1, so parking 1002-b2 returns the call
    // to 1001-a1. In the second the named 1004-d4 wins over that bridge peer.
    for (const Case& c : std::vector<Case>{{"PJSIP/1002-b2", "", "PJSIP/1001-a1"},
                                           {"PJSIP/1002-b2", "PJSIP/1004-d4", "PJSIP/1004-d4"},
                                           {"PJSIP/1003-c3", "", ""},    // alone in its bridge
                                           {"PJSIP/1004-d4", "", ""}}) {  // in no bridge
        // A park takes the parker out of the bridge: the channels again for each case.
        sim_->setChannels({{{"Channel", "PJSIP/1001-a1"}, {"BridgeId", "b1"}},
                           {{"Channel", "PJSIP/1002-b2"}, {"BridgeId", "b1"}},
                           {{"Channel", "PJSIP/1003-c3"}, {"BridgeId", "b2"}},
                           {{"Channel", "PJSIP/1004-d4"}}});
        EXPECT_TRUE(amiPark(client_, c.channel, c.named)) << c.channel;
        AmiMessage park{lastAction("Park")};
        EXPECT_EQ(park.value("TimeoutChannel"), c.expected) << c.channel << " " << c.named;
        // value() gives empty text for an absent header too, so has() is needed to show that the
        // header is left out and not sent empty.
        EXPECT_EQ(park.has("TimeoutChannel"), !c.expected.empty()) << c.channel;
    }
}

// The header set is first checked as a plain function result, then a few of the sets are sent so
// that the simulator's own checks apply to them.
TEST_F(PbxOperationsTest, RedirectChoosesItsHeaderSet) {
    sim_->setChannels({{{"Channel", "PJSIP/1001-a1"}}, {{"Channel", "PJSIP/1002-b2"}}});
    using H = AmiHeaders;
    struct Case {
        const char* name;
        std::string extraChannel, extraExten, extraContext;
        H expected;
    };
    // An extra channel or an extra extension brings in the dual set; an extra context alone does
    // not. In the dual set ExtraContext is sent even when empty, while ExtraChannel is left out
    // when there is none. Header order counts in the comparison. The plain case must stay first,
    // as cases[0] is used again below.
    const std::vector<Case> cases{
        {"plain", "", "", "", H{{"Priority", "1"}, {"Channel", "PJSIP/1001-a1"}, {"Exten", "200"}, {"Context", "c"}}},
        {"extra context alone", "", "", "xc",
         H{{"Priority", "1"}, {"Channel", "PJSIP/1001-a1"}, {"Exten", "200"}, {"Context", "c"}}},
        {"both extras", "PJSIP/1002-b2", "300", "xc",
         H{{"Priority", "1"}, {"ExtraPriority", "1"}, {"Channel", "PJSIP/1001-a1"}, {"ExtraChannel", "PJSIP/1002-b2"},
           {"Exten", "200"}, {"ExtraExten", "300"}, {"Context", "c"}, {"ExtraContext", "xc"}}},
        // The PBX refuses a dual redirect without ExtraExten: both go to the main one.
        {"extra channel only", "PJSIP/1002-b2", "", "",
         H{{"Priority", "1"}, {"ExtraPriority", "1"}, {"Channel", "PJSIP/1001-a1"}, {"ExtraChannel", "PJSIP/1002-b2"},
           {"Exten", "200"}, {"ExtraExten", "200"}, {"Context", "c"}, {"ExtraContext", ""}}},
        {"extra exten only", "", "300", "xc",
         H{{"Priority", "1"}, {"ExtraPriority", "1"}, {"Channel", "PJSIP/1001-a1"}, {"Exten", "200"},
           {"ExtraExten", "300"}, {"Context", "c"}, {"ExtraContext", "xc"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redirectHeaders("PJSIP/1001-a1", "200", "c", c.extraChannel, c.extraExten, c.extraContext),
                  c.expected)
            << c.name;
    }
    // On the wire, through the PBX's checks.
    EXPECT_TRUE(amiRedirect(client_, "PJSIP/1001-a1", "200", "c", "", "", ""));
    // redirectHeaders leaves out the action name, so it is put in front to match what arrives on
    // the wire.
    H plain{{"Action", "Redirect"}};
    plain.insert(plain.end(), cases[0].expected.begin(), cases[0].expected.end());
    EXPECT_EQ(lastAction("Redirect"), plain);
    EXPECT_TRUE(amiRedirect(client_, "PJSIP/1001-a1", "200", "c", "PJSIP/1002-b2", "300", "xc"));
    // The main channel exists here, so it is the missing extra channel that makes the PBX refuse
    // the whole redirect.
    EXPECT_FALSE(amiRedirect(client_, "PJSIP/1001-a1", "200", "c", "PJSIP/gone-9", "300", "xc"));
}

TEST_F(PbxOperationsTest, ErrorTestAndCommand) {
    // A reply is judged on more than its Response header: this one fails by that header, the next
    // by its text.
    AmiReply refused;
    refused.response.add("Response", "Error");
    refused.response.add("Message", "No such channel");
    EXPECT_FALSE(amiReplyPasses(refused));
    // Response says Success, yet the error text in Output is enough to fail the reply.
    AmiReply saysError;
    saysError.response.add("Response", "Success");
    saysError.response.add("Output", "Error: module not loaded");
    EXPECT_FALSE(amiReplyPasses(saysError));
    AmiReply fine;
    fine.response.add("Response", "Success");
    fine.response.add("Message", "Command output follows");
    EXPECT_TRUE(amiReplyPasses(fine));

    EXPECT_TRUE(amiCommand(client_, "module reload"));
    // The simulator can answer a command in two forms, and the same command has to pass in both.
    sim_->setCommandFollows(true);
    EXPECT_TRUE(amiCommand(client_, "module reload"));
    sim_->refuseAction("Command", "Permission denied");
    EXPECT_FALSE(amiCommand(client_, "module reload"));
    EXPECT_FALSE(amiCommand(nullptr, "module reload"));
}

// Follows one event through all its stages: the table in memory, the JSON file, the message for
// the apps, and the table again when read from the file.
TEST_F(PbxOperationsTest, ContactStatusIsStoredUnderCanonicalNamesAndPersisted) {
    // The headers are deliberately unsorted and in the PBX's spelling; the file below holds them
    // sorted, as Endpointname and Roundtripusec, and without Privilege.
    sim_->injectEvent({{"Event", "ContactStatus"}, {"Privilege", "system,all"}, {"URI", "sip:1001@198.51.100.7:5060"},
                       {"ContactStatus", "Reachable"}, {"AOR", "1001"}, {"EndpointName", "1001"},
                       {"RoundtripUsec", "1200"}});
    ASSERT_TRUE(eventually([] { return findContactStatus("1001").has_value(); }));
    // The file is written after the table and away from the event task, so finding the entry in
    // memory does not yet mean it is on disk.
    ASSERT_TRUE(eventually([&] { return readFile("contactstatus.json").find("1001") != std::string::npos; }));
    EXPECT_EQ(readFile("contactstatus.json"),
              R"({"1001":{"Aor":"1001","Contactstatus":"Reachable","Endpointname":"1001","Roundtripusec":"1200",)"
              R"("Uri":"sip:1001@198.51.100.7:5060"}})");
    // 35 characters reach exactly to the opening quote of the first key, so the check covers the
    // envelope and not the contents.
    EXPECT_EQ(contactStatusMessage(*findContactStatus("1001")).substr(0, 35), R"({"type":"CONTACT_STATUS", "data":{")");

    // A later event for the AOR replaces it; the file is read back at the next start.
    onAMIContactStatus({{"Aor", "1001"}, {"Contactstatus", "Unreachable"}});
    readFileAMIContactStatus();
    // The entry is replaced whole: the Uri and Roundtripusec of the earlier event are gone, not
    // merged in.
    EXPECT_EQ(*findContactStatus("1001"), (ContactStatusHeaders{{"Aor", "1001"}, {"Contactstatus", "Unreachable"}}));
    // Not an object: an empty table.
    home_.writeFile(home_.home() + "/contactstatus.json", "[1]");
    // The file is valid JSON but an array, and the entry loaded before must go and not linger.
    readFileAMIContactStatus();
    EXPECT_FALSE(findContactStatus("1001").has_value());
}

// A burst of registrations (each woken app registers its contact) is written in a few
// writes off the event task; once it settles the file holds exactly the table.
TEST_F(PbxOperationsTest, ABurstOfContactStatusEventsEndsWithTheFileEqualToTheTable) {
    // The same shape as the table, AOR to headers. Encoding it with the same encoder allows a byte
    // for byte comparison with the file.
    std::map<std::string, std::map<std::string, std::string>> expected;
    // 150 AORs in two rounds make 300 events, and the second round overwrites each status of the
    // first, so a file left at an earlier state would show.
    for (int round = 0; round < 2; ++round)
        for (int n = 2000; n < 2150; ++n) {
            const std::string aor = std::to_string(n), status = round == 0 ? "Unreachable" : "Reachable";
            sim_->injectEvent({{"Event", "ContactStatus"}, {"Privilege", "system,all"}, {"AOR", aor},
                               {"ContactStatus", status}});
            expected[aor] = {{"Aor", aor}, {"Contactstatus", status}};
        }
    // 2149 is the last AOR of the second round. Events are handled in order, so once it is
    // Reachable the table holds all of them.
    ASSERT_TRUE(eventually([] {
        auto last = findContactStatus("2149");
        return last && last->at("Contactstatus") == "Reachable";
    }));
    // The table is complete by now but its last write may still be waiting, hence the polling.
    EXPECT_TRUE(eventually([&] { return readFile("contactstatus.json") == encodeJson(Json(expected)); }))
        << readFile("contactstatus.json").substr(0, 200);

    // Events handled on this thread: the clean stop writes what still waits, at once.
    for (int n = 3000; n < 3100; ++n) {
        const std::string aor = std::to_string(n);
        onAMIContactStatus({{"Aor", aor}, {"Contactstatus", "NonQualified"}});
        expected[aor] = {{"Aor", aor}, {"Contactstatus", "NonQualified"}};
    }
    // The file is compared right after this call without polling, so the call may not return
    // before the 100 new entries are on disk, 250 in all.
    ASSERT_TRUE(settleContactStatusFile());
    EXPECT_EQ(readFile("contactstatus.json"), encodeJson(Json(expected)));
}

// Between two AOR list queries the directory follows each contact's events.
TEST_F(PbxOperationsTest, ContactStatusKeepsTheDirectoryInStep) {
    // The sync creates extension 1001; contact events update an extension that exists.
    amiGetConfigJson(client_);
    ASSERT_TRUE(findExtension("1001").has_value());
    auto stored = [] { return storedStatusAndContacts("1001"); };
    const std::string uri = "sip:1001@127.0.0.1:5410;ob";
    // NonQualified is a registered contact that is not being probed, and it counts as Reachable.
    // The stored contact is the AOR, a slash and the URI.
    sim_->contactStatus("1001", uri, "NonQualified");
    EXPECT_TRUE(eventually([&] { return stored() == "Reachable|1001/" + uri; })) << stored();
    EXPECT_EQ(findExtension("1001")->Contacts, "1001/" + uri);
    sim_->contactStatus("1001", uri, "Removed");
    // With the last contact gone both columns are empty, which leaves the bare separator.
    EXPECT_TRUE(eventually([&] { return stored() == "|"; })) << stored();
    EXPECT_EQ(findExtension("1001")->Status, "");
}

// The stores go out from the workers, one at a time: quick changes of one extension
// end with the database holding its last state, never an earlier one.
TEST_F(PbxOperationsTest, QuickContactChangesEndWithTheLastStateStored) {
    amiGetConfigJson(client_);
    ASSERT_TRUE(findExtension("1001").has_value());
    auto stored = [] { return storedStatusAndContacts("1001"); };
    const std::string a = "sip:1001@127.0.0.1:5410;ob", b = "sip:1001@127.0.0.1:5420;ob";
    // Each round registers a, then b, then removes both. The last round leaves b in place, so the
    // final state differs from the empty one that ended each round before it.
    for (int i = 0; i < 20; ++i) {
        onAMIContactStatus({{"Aor", "1001"}, {"Uri", a}, {"Contactstatus", "Reachable"}});
        onAMIContactStatus({{"Aor", "1001"}, {"Uri", b}, {"Contactstatus", "Reachable"}});
        onAMIContactStatus({{"Aor", "1001"}, {"Uri", a}, {"Contactstatus", "Removed"}});
        if (i < 19) onAMIContactStatus({{"Aor", "1001"}, {"Uri", b}, {"Contactstatus", "Removed"}});
    }
    // Memory needs no wait, since the handlers ran on this thread; the database follows from the
    // workers and is polled.
    EXPECT_EQ(findExtension("1001")->Contacts, "1001/" + b);
    EXPECT_TRUE(eventually([&] { return stored() == "Reachable|1001/" + b; })) << stored();
}

TEST_F(PbxOperationsTest, AorListSetsStatusAndContacts) {
    // The extensions are put in memory alone, so the row seen later for 1001 must have been
    // written by the handler. The lock is taken anew in each pass and released at its end, before
    // a handler runs.
    for (const char* n : {"1001", "1002"}) {
        Extension e;
        e.Number = n;
        auto lock = lockStateExclusive();
        appendExtensionLocked(e);
    }
    // "none" stands for no such extension and "|" for one whose status and contacts are both
    // empty.
    auto status = [](const std::string& number) {
        auto e = findExtension(number);
        return e ? e->Status + "|" + e->Contacts : std::string("none");
    };
    auto row = [](const std::string& number) {
        auto result = dbQuery("SELECT status, contacts FROM extensions WHERE number = ?", {number});
        return result && !result->empty() ? *(*result)[0].text(0) + "|" + *(*result)[0].text(1) : std::string("none");
    };
    onAMIAorList({{"Objectname", "1001"}, {"Contacts", "1001/sip:1001@198.51.100.7:5060"}});
    EXPECT_EQ(status("1001"), "Reachable|1001/sip:1001@198.51.100.7:5060");
    EXPECT_EQ(row("1001"), "Reachable|1001/sip:1001@198.51.100.7:5060");
    // A missing Contacts header says nothing about the contacts, whereas the empty one below says
    // there are none and clears both fields.
    onAMIAorList({{"Objectname", "1001"}});  // no Contacts: nothing changes
    EXPECT_EQ(status("1001"), "Reachable|1001/sip:1001@198.51.100.7:5060");
    onAMIAorList({{"Objectname", "1001"}, {"Contacts", ""}});
    EXPECT_EQ(status("1001"), "|");
    EXPECT_EQ(row("1001"), "|");
    onAMIAorList({{"Objectname", "4711"}, {"Contacts", "x"}});  // unknown: nothing stored
    EXPECT_EQ(row("4711"), "none");

    // Through the event task, as the PBX answers Pjsipshowaors.
    sim_->setContacts("1002", "1002/sip:1002@198.51.100.8:5060");
    // The AOR section must be in the file and loaded by the simulator before the query, or 1002
    // would be missing from its answer.
    home_.writeFile(home_.asterisk() + "/pjsip.aor.conf", "[1002]\ntype=aor\nmax_contacts=1\n");
    sim_->reloadPjsip();
    ASSERT_TRUE(client_->postAction("Pjsipshowaors"));
    EXPECT_TRUE(eventually([&] { return status("1002") == "Reachable|1002/sip:1002@198.51.100.8:5060"; }))
        << status("1002");
}

// The expected total of 2 comes from Uniqueids .12, sent twice but counted once, and .13. The
// event without a Uniqueid and the answered call .14 add nothing.
TEST_F(PbxOperationsTest, SoftHangupCountsAMissedCallOncePerUniqueId) {
    ASSERT_TRUE(dbExec("INSERT INTO users (username, name, missed) VALUES ('alice', 'Alice', 0)", {}));
    // A missed call is counted for a user, so the dialled extension 1001 has to be linked to alice
    // first.
    ASSERT_TRUE(createUserExtension("alice", "1001"));
    auto missed = [] {
        auto result = dbQuery("SELECT missed FROM users WHERE username = 'alice'", {});
        return result && !result->empty() ? *(*result)[0].text(0) : std::string("?");
    };
    // Calling the handler directly lets the unchanged count be read at once.
    onAMISoftHangupRequest({{"Calleridnum", "1002"}, {"Exten", "1001"}});  // no Uniqueid
    EXPECT_EQ(missed(), "0");
    for (int i = 0; i < 2; ++i)
        sim_->injectEvent({{"Event", "SoftHangupRequest"}, {"Privilege", "call,all"}, {"CallerIDNum", "1002"},
                           {"Exten", "1001"}, {"Uniqueid", "1797308411.12"}});
    // Reaching 1 does not show that the repeat was handled too; the exact count at the end does.
    EXPECT_TRUE(eventually([&] { return missed() == "1"; }));
    // The end of an answered call, a park, a transfer: the channel was up.
    sim_->injectEvent({{"Event", "SoftHangupRequest"}, {"ChannelState", "6"}, {"ChannelStateDesc", "Up"},
                       {"CallerIDNum", "1002"}, {"Exten", "1001"}, {"Uniqueid", "1797308411.14"}});
    // The channel was still ringing, state 4 and not 6, so this one is a missed call.
    sim_->injectEvent({{"Event", "SoftHangupRequest"}, {"ChannelState", "4"}, {"ChannelStateDesc", "Ring"},
                       {"CallerIDNum", "1002"}, {"Exten", "1001"}, {"Uniqueid", "1797308411.13"}, {"TechCause", "487"}});
    // Events are handled in order: once this one is stored, both above were handled.
    sim_->injectEvent({{"Event", "ContactStatus"}, {"AOR", "marker"}, {"ContactStatus", "Removed"}});
    // Waiting for the count itself to reach 2 could end before a wrong extra one arrived; the
    // marker comes after every event that might add one.
    ASSERT_TRUE(eventually([] { return findContactStatus("marker").has_value(); }));
    EXPECT_EQ(missed(), "2");
}

// Needs no PBX or database: the new status and contact list follow from the old pair, the AOR, the
// URI and the reported status alone.
TEST(ContactsAfterStatus, FollowsEachContactOfTheAor) {
    const std::string a = "1005/sip:1005@127.0.0.1:5410;ob", b = "1005/sip:1005@127.0.0.1:5420;ob";
    struct Case {
        const char* name;
        ExtensionContacts before;
        std::string uri, status;
        ExtensionContacts after;
    };
    // Contacts are joined by commas in order of arrival and a known one is not added twice. A
    // failing contact stays listed; it turns the extension Unreachable when it is the only one,
    // but with a second contact the status remains Reachable. Removing an unlisted contact changes
    // nothing.
    const std::vector<Case> cases{
        {"first registration", {"", ""}, "sip:1005@127.0.0.1:5410;ob", "NonQualified", {"Reachable", a}},
        {"qualified again", {"Reachable", a}, "sip:1005@127.0.0.1:5410;ob", "Reachable", {"Reachable", a}},
        {"a second device", {"Reachable", a}, "sip:1005@127.0.0.1:5420;ob", "Reachable", {"Reachable", a + "," + b}},
        {"one of two leaves", {"Reachable", a + "," + b}, "sip:1005@127.0.0.1:5410;ob", "Removed", {"Reachable", b}},
        {"the last leaves", {"Reachable", b}, "sip:1005@127.0.0.1:5420;ob", "Removed", {"", ""}},
        {"the only one fails", {"Reachable", a}, "sip:1005@127.0.0.1:5410;ob", "Unreachable", {"Unreachable", a}},
        {"one of two fails", {"Reachable", a + "," + b}, "sip:1005@127.0.0.1:5420;ob", "Unreachable",
         {"Reachable", a + "," + b}},
        {"unknown leaves", {"Reachable", a}, "sip:1005@127.0.0.1:9999;ob", "Removed", {"Reachable", a}},
    };
    for (const Case& c : cases) {
        ExtensionContacts after = contactsAfterStatus(c.before, "1005", c.uri, c.status);
        EXPECT_EQ(after.status, c.after.status) << c.name;
        EXPECT_EQ(after.contacts, c.after.contacts) << c.name;
    }
}

TEST_F(PbxOperationsTest, ReloadOfThePjsipModulesRunsTheSync) {
    struct Case {
        std::string module;
        bool syncs;
    };
    // An empty module name means that everything was reloaded. Names are matched by case, so "pbx"
    // starts a sync and "PBX" does not, while modules beginning with res_pjsip count in both forms
    // shown.
    for (const Case& c : std::vector<Case>{{"", true},
                                           {"pbx", true},
                                           {"core", true},
                                           {"All", true},
                                           {"res_pjsip.so", true},
                                           {"res_pjsip_endpoint_identifier_ip.so", true},
                                           {"chan_iax2.so", false},
                                           {"app_voicemail.so", false},
                                           {"PBX", false}})
        EXPECT_EQ(reloadModuleTriggersSync(c.module), c.syncs) << c.module;

    // This event goes first, so a sync wrongly started by it would add two more requests to the
    // count below.
    sim_->injectEvent({{"Event", "Reload"}, {"Privilege", "system,all"}, {"Module", "chan_iax2.so"},
                       {"Status", "Success"}});
    sim_->injectEvent({{"Event", "Reload"}, {"Privilege", "system,all"}, {"Module", "All"}, {"Status", "Success"}});
    // The fixture empties the extensions in memory, so 1001 can appear here through the sync
    // alone.
    EXPECT_TRUE(eventually([&] { return findExtension("1001").has_value(); }));
    EXPECT_EQ(sim_->actionsNamed("GetConfigJSON").size(), 2u);  // one sync: both endpoint files
}

}  // namespace
