// pbxsim reads and writes configuration files the way the PBX does: GetConfigJSON's
// shape and Updateconfig's rewrite, on small fixture directories.
#include "ami/ami_client.h"
#include "tests/support/pbxsim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file without its generated header's date line, which changes every second.
std::string withoutDate(const std::string& text) {
    // The text is rebuilt line by line, and a last line without a newline gains one. The other
    // header lines stay, so tests still compare them.
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.starts_with(";! Creation Date: ")) out += line + "\n";
    return out;
}

// Gives a test its own configuration directory, with a simulator and a logged-in manager client
// over it. Tests write their files first and then call start(), or set both up themselves when
// they need the client before login.
class PbxSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("pbxsim-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        // start() logs in with this name and secret, so the two must stay in step.
        write("manager.conf", "[admin]\nsecret = amp111\n");
    }
    void TearDown() override {
        // The client goes before the simulator it is connected to, and the directory is removed
        // once neither uses it.
        client_.reset();
        sim_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // write() returns.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    void start() {
        sim_ = std::make_unique<PbxSim>(dir_.string());
        // The client needs an address, which exists once the simulator has been built.
        client_ = std::make_unique<AmiClient>();
        ASSERT_TRUE(client_->connect(sim_->address()).has_value());
        ASSERT_TRUE(client_->login("admin", "amp111").has_value());
    }
    // The reply's JSON, or "Error: <Message>".
    std::string getConfig(const std::string& file, AmiHeaders extra = {}) {
        AmiHeaders headers{{"Filename", file}};
        // The extra headers follow Filename and narrow or widen the reply, as Category and Filter
        // do in the first test.
        headers.insert(headers.end(), extra.begin(), extra.end());
        auto reply = client_->sendAction("GetConfigJSON", headers, {.timeout = 5s});
        // A request that got no reply reads "failed: ", which keeps it apart from an "Error: " the
        // simulator answered with.
        if (!reply) return "failed: " + reply.error().message;
        if (reply->response.value("Response") == "Error") return "Error: " + reply->response.value("Message");
        return reply->response.value("JSON");
    }
    std::string update(const AmiHeaders& headers) {
        auto reply = client_->sendAction("Updateconfig", headers);
        if (!reply) return "failed: " + reply.error().message;
        // An error gives the bare message, without the prefix getConfig() adds, so the expected
        // texts differ between the two helpers.
        return reply->response.value("Response") == "Error" ? reply->response.value("Message") : "Success";
    }

    fs::path dir_;
    std::unique_ptr<PbxSim> sim_;
    std::unique_ptr<AmiClient> client_;
};

// The replies are compared as text, not as parsed JSON, because a parsed object would lose
// repeated keys such as "dup" and "allow" and the order they come in.
TEST_F(PbxSimTest, GetConfigJsonShapesLikeThePbx) {
    // One file holds the syntax that matters: spacing, comments, quotes, escapes, "=>", repeated
    // and empty values, templates, a template built on a template, a section added to later with
    // (+), and an include.
    write("jsonshapes.conf",
          "; a scratch file\n[general]\nkey1=plain value\nkey2 = spaced value   ; trailing comment\n"
          "quoted=\"Alice\" <1001>\nbackslash=a\\b\nsemicolon=a\\;b\ntab=a\tb\nobject => objval\ndup=first\ndup=second\n"
          "empty=\n\n[tpl-a](!)\ntype=endpoint\ncontext=from-internal\nallow=ulaw\n\n[tpl-b](!,tpl-a)\nallow=alaw\n\n"
          "[child](tpl-a)\nallow=g722\ncallerid=Bob <2002>\n\n[child2](tpl-a,tpl-b)\nfoo=bar\n\n[child](+)\nextra=added\n\n"
          "#include jsonshapes-inc.conf\n\n[after-include]\nx=1\n");
    write("jsonshapes-inc.conf", "[from-include](tpl-a)\nmailboxes=2003@default\n");
    write("empty.conf", "");
    write("outside.conf", "orphan=1\n[a]\nk=v\n");
    write("unknown_parent.conf", "[a](nope)\nk=v\n");
    write("bad_include.conf", "#include missing.conf\n[a]\nk=v\n");
    write("try_include.conf", "#tryinclude missing.conf\n[a]\nk=v\n");
    start();

    // Templates are left out, but their settings are copied into the sections that use them. child
    // gets allow twice, ulaw from tpl-a and then its own g722, and ends with the "extra" of the
    // later (+) block. child2 takes tpl-a and then tpl-b, which itself contains tpl-a, so type and
    // context appear twice and allow three times: ulaw, ulaw, alaw. The included section stands
    // where the #include line was and can use a template of the including file.
    EXPECT_EQ(getConfig("jsonshapes.conf"),
              "{\"general\":{\"key1\":\"plain value\",\"key2\":\"spaced value\",\"quoted\":\"\\\"Alice\\\" <1001>\","
              "\"backslash\":\"a\\\\b\",\"semicolon\":\"a;b\",\"tab\":\"a\tb\",\"object\":\"objval\",\"dup\":\"first\","
              "\"dup\":\"second\",\"empty\":\"\"},\"child\":{\"templates\":\"tpl-a\",\"type\":\"endpoint\",\"context\":"
              "\"from-internal\",\"allow\":\"ulaw\",\"allow\":\"g722\",\"callerid\":\"Bob <2002>\",\"extra\":\"added\"},"
              "\"child2\":{\"templates\":\"tpl-a,tpl-b\",\"type\":\"endpoint\",\"context\":\"from-internal\",\"allow\":"
              "\"ulaw\",\"type\":\"endpoint\",\"context\":\"from-internal\",\"allow\":\"ulaw\",\"allow\":\"alaw\",\"foo\":"
              "\"bar\"},\"from-include\":{\"templates\":\"tpl-a\",\"type\":\"endpoint\",\"context\":\"from-internal\","
              "\"allow\":\"ulaw\",\"mailboxes\":\"2003@default\"},\"after-include\":{\"x\":\"1\"}}");
    // The first 30 characters end just after the templates member, which is enough to show that
    // the reply starts with child and not with general.
    EXPECT_EQ(getConfig("jsonshapes.conf", {{"Category", "child"}}).substr(0, 30), "{\"child\":{\"templates\":\"tpl-a\",");
    // A category that does not exist gives an empty object, not an error.
    EXPECT_EQ(getConfig("jsonshapes.conf", {{"Category", "none"}}), "{}");
    // With this filter the templates are listed too, marked with istemplate.
    EXPECT_TRUE(getConfig("jsonshapes.conf", {{"Filter", "TEMPLATES=include"}}).find("\"tpl-a\":{\"istemplate\":1,") !=
                std::string::npos);

    struct Case {
        std::string file, expected;
    };
    // An empty file is valid, and a #tryinclude of a missing file is skipped where a plain
    // #include makes the whole file invalid. So do a setting before the first section and an
    // unknown template. A missing file and a path outside the directory get the same text, so a
    // caller cannot tell them apart.
    for (const auto& c : std::vector<Case>{{"empty.conf", "{}"},
                                           {"try_include.conf", "{\"a\":{\"k\":\"v\"}}"},
                                           {"", "Error: Filename not specified"},
                                           {"nosuch.conf", "Error: File requires escalated privileges"},
                                           {"../x", "Error: File requires escalated privileges"},
                                           {"/etc/hostname", "Error: File requires escalated privileges"},
                                           {"outside.conf", "Error: Config file has invalid format"},
                                           {"unknown_parent.conf", "Error: Config file has invalid format"},
                                           {"bad_include.conf", "Error: Config file has invalid format"}})
        EXPECT_EQ(getConfig(c.file), c.expected) << c.file;
}

// Adds sections through Updateconfig and compares the whole rewritten file, since the rewrite also
// touches lines that no edit named: it adds a header and changes the spacing.
TEST_F(PbxSimTest, UpdateconfigProvisionsAndRewritesTheWholeFile) {
    write("pjsip.aor_custom.conf", "[quillon-aor](!)\ntype=aor\nmax_contacts=5\n");
    write("pjsip.endpoint_custom.conf",
          "; endpoints added by hand\n[quillon-endpoints](!)\ntype=endpoint\ncontext=from-internal ; the default\n");
    start();
    // The number after the dash ties the headers of one edit together. Edit 000000 creates section
    // 1003 on the template, and edit 000001 appends a mailbox to it, so their order matters.
    EXPECT_EQ(update({{"SrcFilename", "pjsip.aor_custom.conf"}, {"DstFilename", "pjsip.aor_custom.conf"},
                      {"Action-000000", "NewCat"}, {"Cat-000000", "1003"}, {"Options-000000", "inherit='quillon-aor'"},
                      {"Action-000001", "append"}, {"Cat-000001", "1003"}, {"Var-000001", "mailboxes"},
                      {"Value-000001", "1003@default"}}),
              "Success");
    std::string root = dir_.string();
    // The old lines come back with spaces around "=", and the new section follows with the
    // template's name in brackets. The header repeats the file's full path, which is why the
    // scratch directory is part of the expected text.
    EXPECT_EQ(withoutDate(readText(dir_ / "pjsip.aor_custom.conf")),
              ";!\n;! Automatically generated configuration file\n;! Filename: pjsip.aor_custom.conf (" + root +
                  "/pjsip.aor_custom.conf)\n;! Generator: Manager\n;!\n[quillon-aor](!)\ntype = aor\nmax_contacts = 5\n"
                  "[1003](quillon-aor)\nmailboxes = 1003@default\n");
    // withoutDate() hides this line from the comparison above, so its presence is checked
    // separately.
    EXPECT_TRUE(readText(dir_ / "pjsip.aor_custom.conf").find(";! Creation Date: ") != std::string::npos);
    // The file's section holds just the mailbox; type and max_contacts come from the template when
    // the file is read back.
    EXPECT_EQ(getConfig("pjsip.aor_custom.conf"),
              "{\"1003\":{\"templates\":\"quillon-aor\",\"type\":\"aor\",\"max_contacts\":\"5\",\"mailboxes\":\"1003@default\"}}");

    // Comments, a value with ';', '=>' objects, and a setting equal to the template's.
    EXPECT_EQ(update({{"SrcFilename", "pjsip.endpoint_custom.conf"}, {"DstFilename", "pjsip.endpoint_custom.conf"},
                      {"Action-000000", "NewCat"}, {"Cat-000000", "1003"}, {"Options-000000", "inherit='quillon-endpoints'"},
                      {"Action-000001", "append"}, {"Cat-000001", "1003"}, {"Var-000001", "callerid"},
                      {"Value-000001", "1003 TD <1003> ; x"}, {"Action-000002", "append"}, {"Cat-000002", "1003"},
                      {"Var-000002", "type"}, {"Value-000002", "endpoint"}, {"Action-000003", "append"},
                      {"Cat-000003", "1003"}, {"Var-000003", "obj"}, {"Value-000003", ">val"}}),
              "Success");
    // The ";" in the caller id is written as "\;" so that it does not start a comment. The value
    // ">val" turns into "obj => val". The appended type is missing from section 1003 because the
    // template already sets it to endpoint. The comments written by hand survive, both the line of
    // its own and the one after a value.
    EXPECT_EQ(withoutDate(readText(dir_ / "pjsip.endpoint_custom.conf")),
              ";!\n;! Automatically generated configuration file\n;! Filename: pjsip.endpoint_custom.conf (" + root +
                  "/pjsip.endpoint_custom.conf)\n;! Generator: Manager\n;!\n; endpoints added by hand\n"
                  "[quillon-endpoints](!)\ntype = endpoint\ncontext = from-internal   ; the default\n"
                  "[1003](quillon-endpoints)\ncallerid = 1003 TD <1003> \\; x\nobj => val\n");

    // A rewrite of a rewritten file keeps one generated header.
    EXPECT_EQ(update({{"SrcFilename", "pjsip.aor_custom.conf"}, {"DstFilename", "pjsip.aor_custom.conf"}}), "Success");
    // This update has no edits at all, yet it succeeds and goes through the same rewrite.
    std::string again = readText(dir_ / "pjsip.aor_custom.conf");
    // The first and the last match are at the same place when the text does not occur twice.
    EXPECT_EQ(again.find(";! Generator"), again.rfind(";! Generator"));
}

// Runs one refused update after another against the same files. Because the file has to be
// unchanged after each, every case also starts from the same content.
TEST_F(PbxSimTest, UpdateconfigErrorsWriteNothing) {
    // Written without a generated header or spaces around "=", so even a rewrite that changed no
    // setting would show up in the comparison.
    const std::string aor = "[quillon-aor](!)\ntype=aor\n[1003](quillon-aor)\nmailboxes=1003@default\n";
    write("pjsip.aor_custom.conf", aor);
    write("pjsip.endpoint_custom.conf", "[quillon-endpoints](!)\ntype=endpoint\n");
    start();
    // Puts the usual source and destination in front of the edits; the last three cases give their
    // own headers because the file names are what they test.
    auto edit = [](AmiHeaders edits) {
        AmiHeaders h{{"SrcFilename", "pjsip.aor_custom.conf"}, {"DstFilename", "pjsip.aor_custom.conf"}};
        h.insert(h.end(), edits.begin(), edits.end());
        return h;
    };
    struct Case {
        const char* name;
        AmiHeaders headers;
        std::string message;
    };
    // Some refusals are less obvious. Section names clash regardless of case, so QUILLON-AOR
    // collides with quillon-aor. A template has to be in the file being edited, so
    // quillon-endpoints is not found from the AOR file. Appending to a template is refused with
    // the text used for a missing section. In "unknown edit after a good one", section 1005 could
    // be created, but the second edit fails and the first must not reach the file.
    std::vector<Case> cases = {
        {"existing section", edit({{"Action-000000", "NewCat"}, {"Cat-000000", "1003"}}),
         "Create category did not complete successfully"},
        {"existing section, other case", edit({{"Action-000000", "NewCat"}, {"Cat-000000", "QUILLON-AOR"}}),
         "Create category did not complete successfully"},
        {"template in another file",
         edit({{"Action-000000", "NewCat"}, {"Cat-000000", "1004"}, {"Options-000000", "inherit='quillon-endpoints'"}}),
         "Template category not found"},
        {"inherit from a non-template",
         edit({{"Action-000000", "NewCat"}, {"Cat-000000", "1004"}, {"Options-000000", "inherit=1003"}}),
         "Template category not found"},
        {"append to a missing section",
         edit({{"Action-000000", "append"}, {"Cat-000000", "1009"}, {"Var-000000", "a"}, {"Value-000000", "b"}}),
         "Given category does not exist"},
        {"append to a template",
         edit({{"Action-000000", "append"}, {"Cat-000000", "quillon-aor"}, {"Var-000000", "a"}, {"Value-000000", "b"}}),
         "Given category does not exist"},
        {"append without Var", edit({{"Action-000000", "append"}, {"Cat-000000", "1003"}}),
         "Problem with category, value, or line (if required)"},
        {"no Cat", edit({{"Action-000000", "append"}, {"Var-000000", "a"}}), "Category not specified"},
        {"unknown edit after a good one",
         edit({{"Action-000000", "NewCat"}, {"Cat-000000", "1005"}, {"Action-000001", "Frobnicate"}, {"Cat-000001", "1005"}}),
         "Unknown action command"},
        {"update of a missing variable",
         edit({{"Action-000000", "update"}, {"Cat-000000", "1003"}, {"Var-000000", "nope"}, {"Value-000000", "1"}}),
         "Update did not complete successfully"},
        {"no file names", {{"Action-000000", "NewCat"}, {"Cat-000000", "1006"}}, "Filename not specified"},
        {"missing destination",
         {{"SrcFilename", "pjsip.aor_custom.conf"}, {"DstFilename", "fresh.conf"}, {"Action-000000", "NewCat"},
          {"Cat-000000", "1007"}},
         "File requires escalated privileges"},
        {"destination outside the directory",
         {{"SrcFilename", "pjsip.aor_custom.conf"}, {"DstFilename", "../escape.conf"}}, "File requires escalated privileges"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update(c.headers), c.message) << c.name;
        // The message alone would not show a partial write, so the bytes are compared after every
        // case.
        EXPECT_EQ(readText(dir_ / "pjsip.aor_custom.conf"), aor) << c.name;
    }
    // The destination is not created when it does not exist, even though the source is fine.
    EXPECT_FALSE(fs::exists(dir_ / "fresh.conf"));
    // "../escape.conf" would land next to the scratch directory, so that is where to look for it.
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.conf"));
}

// Separates what is in the file from what the PBX has loaded: an AOR added by Updateconfig stays
// out of the listing until a reload.
TEST_F(PbxSimTest, NewAorsReachPjsipOnlyAfterAReload) {
    write("pjsip.aor_custom.conf", "[quillon-aor](!)\ntype=aor\nmax_contacts=5\n[1001](quillon-aor)\n");
    start();
    // The contact is set on the simulator and not in a file, and it has to outlast the reload
    // further down.
    sim_->setContacts("1001", "1001/sip:1001-x@127.0.0.1:5171");
    // Gives each AOR as "name=contacts". Other events in the reply, which are not AorList, are
    // passed over, and a failed request gives an empty list.
    auto listed = [&] {
        auto reply = client_->sendAction("Pjsipshowaors");
        std::vector<std::string> names;
        if (!reply) return names;
        for (const auto& e : reply->events)
            if (e.eventName() == "AorList") names.push_back(e.value("ObjectName") + "=" + e.value("Contacts"));
        return names;
    };
    EXPECT_EQ(listed(), std::vector<std::string>{"1001=1001/sip:1001-x@127.0.0.1:5171"});
    ASSERT_EQ(update({{"SrcFilename", "pjsip.aor_custom.conf"}, {"DstFilename", "pjsip.aor_custom.conf"},
                      {"Action-000000", "NewCat"}, {"Cat-000000", "1003"}, {"Options-000000", "inherit='quillon-aor'"}}),
              "Success");
    // Section 1003 is in the file by now, but the listing still has one entry.
    EXPECT_EQ(listed().size(), 1u);
    ASSERT_TRUE(client_->sendAction("Command", {{"Command", "module reload"}}).has_value());
    // The new AOR appears with nothing after "=", since no device has registered for it, and 1001
    // keeps its contact.
    EXPECT_EQ(listed(), (std::vector<std::string>{"1001=1001/sip:1001-x@127.0.0.1:5171", "1003="}));
}

// Pins the exact reply texts, which differ from action to action even for the same cause: a
// missing channel has one wording for Park, another for Atxfer and a third for MuteAudio.
TEST_F(PbxSimTest, ChannelActionsAnswerWithThePbxTexts) {
    start();
    // The cases below use these two as existing channels and PJSIP/9-x as one that does not exist.
    sim_->setChannels({{{"Channel", "PJSIP/1001-a1"}}, {{"Channel", "PJSIP/1002-b2"}}});
    // Joins response and message with ": ", so a success without a message ends in a space, as
    // MuteAudio's does.
    auto answer = [&](const std::string& action, const AmiHeaders& headers) {
        auto reply = client_->sendAction(action, headers);
        if (!reply) return "failed: " + reply.error().message;
        return reply->response.value("Response") + ": " + reply->response.value("Message");
    };
    struct Case {
        std::string action;
        AmiHeaders headers;
        std::string expected;
    };
    // Direction is case-sensitive: "in" works and "IN" is refused. The two failing Redirect cases
    // with an extra channel show separate checks: with an empty ExtraContext the missing channel
    // is reported, and with ExtraContext filled in and both channels present, ExtraExten is
    // demanded as well.
    std::vector<Case> cases = {
        {"Park", {{"Channel", "PJSIP/1001-a1"}, {"Timeout", "120000"}}, "Success: Park successful"},
        {"Park", {{"Channel", "PJSIP/9-x"}, {"Timeout", "120000"}}, "Error: Channel does not exist: PJSIP/9-x"},
        {"Park", {{"Channel", "PJSIP/1001-a1"}, {"Timeout", "abc"}}, "Error: Invalid Timeout value."},
        {"Atxfer", {{"Channel", "PJSIP/1001-a1"}, {"Exten", "1002"}, {"Context", "from-internal"}},
         "Success: Atxfer successfully queued"},
        {"Atxfer", {{"Channel", "PJSIP/9-x"}, {"Exten", "1002"}}, "Error: Channel specified does not exist"},
        {"MuteAudio", {{"Channel", "PJSIP/1001-a1"}, {"Direction", "in"}, {"State", "on"}}, "Success: "},
        {"MuteAudio", {{"Channel", "PJSIP/1001-a1"}, {"Direction", "IN"}, {"State", "on"}},
         "Error: Failed to mute/unmute stream"},
        {"MuteAudio", {{"Channel", "PJSIP/9-x"}, {"Direction", "in"}, {"State", "on"}}, "Error: No such channel"},
        {"Redirect",
         {{"Priority", "1"}, {"Channel", "PJSIP/1001-a1"}, {"Exten", "1099"}, {"Context", "from-internal"}},
         "Success: Redirect successful"},
        {"Redirect",
         {{"Priority", "1"}, {"ExtraPriority", "1"}, {"Channel", "PJSIP/1001-a1"}, {"ExtraChannel", "PJSIP/9-x"},
          {"Exten", "1099"}, {"Context", "from-internal"}, {"ExtraContext", ""}},
         "Error: ExtraChannel does not exist: PJSIP/9-x"},
        {"Redirect",
         {{"Priority", "1"}, {"ExtraPriority", "1"}, {"Channel", "PJSIP/1001-a1"}, {"ExtraChannel", "PJSIP/1002-b2"},
          {"Exten", "1099"}, {"Context", "from-internal"}, {"ExtraContext", "from-internal"}},
         "Error: ExtraExten not specified"},
        {"PJSIPUnregister", {{"Endpoint", "1001"}}, "Error: Registration parameter missing."},
        {"NoSuchThing", {}, "Error: Invalid/unknown command: NoSuchThing. Use Action: ListCommands to show available commands."},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.action, c.headers), c.expected) << c.action;

    // The same channel was parked successfully above, so the refusal set here is what changes the
    // answer.
    sim_->refuseAction("Park", "Refused for the test");
    EXPECT_EQ(answer("Park", {{"Channel", "PJSIP/1001-a1"}}), "Error: Refused for the test");
}

// What the real PBX sends as calls, contacts and logins come and go.
TEST_F(PbxSimTest, EventsFollowCallsContactsAndLoginsAsOnThePbx) {
    // The AOR that the devices register under near the end; its limit of 5 matches the five
    // contacts added there.
    write("pjsip.aor.conf", "[1005]\ntype=aor\nmax_contacts=5\n");
    // The handler stores events while the test reads them, so both sides take this lock.
    std::mutex mutex;
    std::vector<AmiEvent> events;
    // start() is not used because the event handler has to be in place before the login, or the
    // SuccessfulAuth event could be missed.
    sim_ = std::make_unique<PbxSim>(dir_.string());
    client_ = std::make_unique<AmiClient>();
    client_->setEventHandler([&](const AmiEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    });
    ASSERT_TRUE(client_->connect(sim_->address()).has_value());
    ASSERT_TRUE(client_->login("admin", "amp111").has_value());
    // Events arrive on their own time, so this looks up to 100 times, 20 ms apart, about two
    // seconds. It returns as soon as one event matches, so a test that expects more has to wait
    // for the count itself.
    auto eventsNamed = [&](const std::string& name) {
        std::vector<std::map<std::string, std::string>> found;
        for (int i = 0; i < 100; ++i) {
            {
                // The inner block releases the lock before the sleep; holding it would keep the
                // handler from adding the event being waited for.
                std::lock_guard lock(mutex);
                found.clear();
                for (const AmiEvent& e : events)
                    if (e.name == name) found.push_back(e.headers);
            }
            if (!found.empty()) break;
            std::this_thread::sleep_for(20ms);
        }
        return found;
    };
    ASSERT_EQ(eventsNamed("SuccessfulAuth").size(), 1u);
    // Event header names are looked up with just the first letter in upper case: Accountid here,
    // and Calleridnum below for what setChannels() was given as CallerIDNum.
    EXPECT_EQ(eventsNamed("SuccessfulAuth")[0].at("Accountid"), "admin");

    // An answered call ends Up; a caller that gave up while it rang, Ring with 487;
    // a park takes the other party of the bridge away.
    sim_->setChannels({{{"Channel", "PJSIP/1001-01"}, {"ChannelState", "6"}, {"ChannelStateDesc", "Up"},
                        {"CallerIDNum", "1001"}, {"Exten", "1002"}, {"Uniqueid", "1.1"}, {"BridgeId", "b1"}},
                       {{"Channel", "PJSIP/1002-02"}, {"ChannelState", "6"}, {"ChannelStateDesc", "Up"},
                        {"BridgeId", "b1"}},
                       {{"Channel", "PJSIP/1003-03"}, {"ChannelState", "4"}, {"ChannelStateDesc", "Ring"},
                        {"CallerIDNum", "1003"}, {"Exten", "1002"}, {"Uniqueid", "1.3"}}});
    // The two channels share bridge b1. Parking 1002-02 and naming 1001-01 as the timeout channel
    // should bring a hangup request for 1001-01.
    auto park = client_->sendAction("Park", {{"Channel", "PJSIP/1002-02"}, {"TimeoutChannel", "PJSIP/1001-01"}});
    ASSERT_TRUE(park);
    EXPECT_EQ(park->response.value("Message"), "Park successful");  // the bare LF is the client's to drop
    sim_->endChannel("PJSIP/1003-03");
    // eventsNamed() is satisfied with one event, so the loop waits until the second hangup has
    // come too.
    for (int i = 0; i < 100 && eventsNamed("SoftHangupRequest").size() < 2; ++i) std::this_thread::sleep_for(20ms);
    auto hangups = eventsNamed("SoftHangupRequest");
    ASSERT_EQ(hangups.size(), 2u);
    // The hangup is for the other party, not for the channel that was parked.
    EXPECT_EQ(hangups[0].at("Channel"), "PJSIP/1001-01");
    EXPECT_EQ(hangups[0].at("Channelstatedesc"), "Up");
    EXPECT_EQ(hangups[0].at("Cause"), "16");
    // A call that was up carries no Techcause; the one still ringing does, as checked below.
    EXPECT_FALSE(hangups[0].contains("Techcause"));
    EXPECT_EQ(hangups[1].at("Channelstatedesc"), "Ring");
    EXPECT_EQ(hangups[1].at("Techcause"), "487");
    EXPECT_EQ(hangups[1].at("Calleridnum"), "1003");

    // Originate brings up a Local channel; MuteAudio takes the PBX's three directions.
    auto originated = client_->sendAction("Originate", {{"Channel", "Local/1099@from-internal"},
                                                        {"Application", "Wait"}, {"Data", "600"}, {"Async", "true"}});
    ASSERT_TRUE(originated);
    EXPECT_EQ(originated->response.value("Message"), "Originate successfully queued");
    // The reply to Originate does not give the new channel's name, so it is looked up in the
    // channel list.
    auto listed = client_->sendAction("CoreShowChannels");
    ASSERT_TRUE(listed);
    std::string local;
    // The name has a part after the last dash that the test cannot know, so it is matched by its
    // beginning.
    for (const AmiMessage& e : listed->events)
        if (e.value("Channel").starts_with("Local/1099@from-internal-")) local = e.value("Channel");
    // With an empty name the mute requests below would fail for the wrong reason.
    ASSERT_FALSE(local.empty());
    for (const char* direction : {"in", "out", "all", "both"}) {
        auto muted = client_->sendAction("MuteAudio", {{"Channel", local}, {"Direction", direction}, {"State", "on"}});
        ASSERT_TRUE(muted);
        // "both" is the one direction refused. The conversion to std::string makes this compare
        // text; two char pointers would compare addresses.
        EXPECT_EQ(muted->response.value("Response"), std::string(direction) == "both" ? "Error" : "Success") << direction;
    }

    // Devices register and leave: the AOR list follows, ContactStatus goes out.
    std::string longContacts;
    // Five devices on ports 5410 to 5414 register, and longContacts collects the list the AOR
    // should show, joined by commas in order of arrival.
    for (int port = 5410; port < 5415; ++port) {
        std::string uri = "sip:1005@127.0.0.1:" + std::to_string(port) + ";ob;rinstance=0123456789abcdef";
        sim_->contactStatus("1005", uri, "Reachable");
        longContacts += (longContacts.empty() ? "" : ",") + ("1005/" + uri);
    }
    sim_->contactStatus("1005", "sip:1005@127.0.0.1:5410;ob;rinstance=0123456789abcdef", "Removed");
    // Drops the text up to and including the first comma, which is the contact on port 5410 that
    // was just removed.
    longContacts.erase(0, longContacts.find(',') + 1);
    auto aors = client_->sendAction("Pjsipshowaors");
    ASSERT_TRUE(aors);
    ASSERT_FALSE(aors->events.empty());
    EXPECT_EQ(aors->events[0].value("Contacts"), longContacts);
    // Makes sure the list really is long: four contacts of 58 characters and three commas come to
    // 235.
    EXPECT_GT(longContacts.size(), 200u);
    // Five registrations and one removal make six events; waiting for the sixth ensures that the
    // last one seen is the removal.
    for (int i = 0; i < 100 && eventsNamed("ContactStatus").size() < 6; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(eventsNamed("ContactStatus").back().at("Contactstatus"), "Removed");

    // CLI commands as command-misc.txt shows them.
    auto cli = [&](const std::string& command) {
        // Each line of a command's output is a header of its own named Output, so the headers are
        // walked in order and not looked up by name.
        auto reply = client_->sendAction("Command", {{"Command", command}});
        std::string out;
        if (reply)
            for (const auto& [name, value] : reply->response.headers)
                if (name == "Output") out += value + "\n";
        return out;
    };
    EXPECT_EQ(cli("core show version"),
              "Asterisk 22.10.1 built by root @ vm on a x86_64 running Linux on 2026-12-15 04:12:43 UTC\n");
    // The second newline is an empty Output line that belongs to the answer.
    EXPECT_EQ(cli("pjsip show endpoint 9999"), "Unable to find object 9999.\n\n");
    // The 5 at the end of the row is the max_contacts written at the top of the test.
    EXPECT_NE(cli("pjsip show aors").find("      Aor:  1005                                                 5\n"),
              std::string::npos)
        << cli("pjsip show aors");
}

// The CLI over Action: Command, against the endpoints command-misc.txt was recorded with.
TEST_F(PbxSimTest, CliCommandsAnswerAsOnThePbx) {
    // The commands here need the endpoints, AORs, logins and transport together, so pjsip.conf
    // pulls in a file for each.
    write("pjsip.conf", "#include pjsip.transports.conf\n#include pjsip.endpoint.conf\n#include pjsip.aor.conf\n"
                        "#include pjsip.auth.conf\n");
    write("pjsip.transports.conf", "[0.0.0.0-udp]\ntype=transport\nprotocol=udp\nbind=127.0.0.1:5160\n");
    // The three differ on purpose: 1001 has a full caller id, 1002 has none, and 1003 has a bare
    // number, an outbound login and no transport.
    write("pjsip.endpoint.conf",
          "[1001]\ntype=endpoint\naors=1001\nauth=1001-auth\ncallerid=Alice <1001>\ntransport=0.0.0.0-udp\n\n"
          "[1002]\ntype=endpoint\naors=1002\nauth=1002-auth\ntransport=0.0.0.0-udp\n\n"
          "[1003]\ntype=endpoint\naors=1003\nauth=1003-auth\noutbound_auth=1003-auth\ncallerid=1003\n");
    write("pjsip.aor.conf", "[1001]\ntype=aor\nmax_contacts=1\n\n[1002]\ntype=aor\nmax_contacts=1\n\n"
                            "[1003]\ntype=aor\nmax_contacts=5\n");
    write("pjsip.auth.conf", "[1001-auth]\ntype=auth\nusername=1001\n\n[1002-auth]\ntype=auth\nusername=1002\n\n"
                             "[1003-auth]\ntype=auth\nusername=1003\n");
    start();
    // Response, Message, then the Output lines, one per line.
    auto command = [&](const AmiHeaders& headers) {
        auto reply = client_->sendAction("Command", headers);
        if (!reply) return "failed: " + reply.error().message;
        // Response and Message share the first line, so a case checks the status and the output in
        // one comparison.
        std::string out = reply->response.value("Response") + "|" + reply->response.value("Message") + "\n";
        for (const auto& [name, value] : reply->response.headers)
            if (name == "Output") out += value + "\n";
        return out;
    };
    // The listing opens with a fixed legend and then has a block for each endpoint. 1001 and 1003
    // show the caller's number after a slash, while 1002, without a caller id, does not. 1003 has
    // an OutAuth line above its InAuth line and no Transport line. They are Unavailable because no
    // device has registered. Column widths count, as the text is compared character by character.
    const std::string endpoints =
        "Success|Command output follows\n"
        "\n"
        " Endpoint:  <Endpoint/CID.....................................>  <State.....>  <Channels.>\n"
        "    I/OAuth:  <AuthId/UserName...........................................................>\n"
        "        Aor:  <Aor............................................>  <MaxContact>\n"
        "      Contact:  <Aor/ContactUri..........................> <Hash....> <Status> <RTT(ms)..>\n"
        "  Transport:  <TransportId........>  <Type>  <cos>  <tos>  <BindAddress..................>\n"
        "   Identify:  <Identify/Endpoint.........................................................>\n"
        "        Match:  <criteria.........................>\n"
        "    Channel:  <ChannelId......................................>  <State.....>  <Time.....>\n"
        "        Exten: <DialedExten...........>  CLCID: <ConnectedLineCID.......>\n"
        "==========================================================================================\n"
        "\n"
        " Endpoint:  1001/1001                                            Unavailable   0 of inf\n"
        "     InAuth:  1001-auth/1001\n"
        "        Aor:  1001                                               1\n"
        "  Transport:  0.0.0.0-udp               udp      0      0  127.0.0.1:5160\n"
        "\n"
        " Endpoint:  1002                                                 Unavailable   0 of inf\n"
        "     InAuth:  1002-auth/1002\n"
        "        Aor:  1002                                               1\n"
        "  Transport:  0.0.0.0-udp               udp      0      0  127.0.0.1:5160\n"
        "\n"
        " Endpoint:  1003/1003                                            Unavailable   0 of inf\n"
        "    OutAuth:  1003-auth/1003\n"
        "     InAuth:  1003-auth/1003\n"
        "        Aor:  1003                                               5\n"
        "\n"
        "\n"
        "Objects found: 3\n"
        "\n";
    // A missing Command header and an empty one get the same refusal. An unknown command is an
    // Error that still says output follows, while asking for an endpoint that does not exist is a
    // Success whose output says so.
    const std::pair<AmiHeaders, std::string> cases[] = {
        {{{"Command", "pjsip show endpoints"}}, endpoints},
        {{{"Command", "no such cli command"}},
         "Error|Command output follows\n"
         "No such command 'no such cli command' (type 'core show help no such' for other possible commands)\n"},
        {{}, "Error|No command provided\n"},
        {{{"Command", ""}}, "Error|No command provided\n"},
        {{{"Command", "core show version"}},
         "Success|Command output follows\n"
         "Asterisk 22.10.1 built by root @ vm on a x86_64 running Linux on 2026-12-15 04:12:43 UTC\n"},
        {{{"Command", "pjsip show endpoint 9999"}}, "Success|Command output follows\nUnable to find object 9999.\n\n"},
    };
    // One case has no headers at all, so the label must not read the first one there.
    for (const auto& [headers, expected] : cases)
        EXPECT_EQ(command(headers), expected) << (headers.empty() ? "(no Command)" : headers[0].second);

    // A registered device makes its endpoint available and lists under its AOR.
    sim_->contactStatus("1002", "sip:1002@127.0.0.1:5420;ob", "Reachable");
    std::string listed = command({{"Command", "pjsip show endpoints"}});
    // The state changes from Unavailable to "Not in use", and a Contact line follows the AOR. The
    // match stops after the contact's address, so the columns behind it are left open.
    EXPECT_NE(listed.find(" Endpoint:  1002                                                 Not in use    0 of inf\n"
                          "     InAuth:  1002-auth/1002\n"
                          "        Aor:  1002                                               1\n"
                          "      Contact:  1002/sip:1002@127.0.0.1:5420;ob"),
              std::string::npos)
        << listed;
    // The count is of endpoints, so the new contact does not change it.
    EXPECT_NE(listed.find("Objects found: 3\n"), std::string::npos);
}

}  // namespace
