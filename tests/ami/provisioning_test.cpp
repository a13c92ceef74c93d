// Provisioning an extension through pbxsim: the three configuration updates, the
// dialplan line, the reload, and the directory entry in memory and in the database.
#include "ami/provisioning.h"

#include "pbxconf/pjsip.h"
#include "store/db.h"
#include "tests/ami/pbx_link_fixture.h"

#include <filesystem>

namespace {

using H = AmiHeaders;

// Drives provisioning through the simulated PBX and then reads back what it left in three places:
// the dialplan file under home_, the actions sim_ recorded, and the row in the extensions table.
// The helpers turn each of these into a plain value, so a test can compare whole results instead
// of single fields.
class ProvisioningTest : public PbxLinkTest {
protected:
    std::string dialplan() const { return home_.readFile(home_.asterisk() + "/extensions_custom.conf"); }
    // Updateconfig actions in the order they arrived, without their ids, so they can be compared
    // with literal header lists.
    std::vector<AmiHeaders> updates() {
        std::vector<AmiHeaders> out;
        for (auto& action : sim_->actionsNamed("Updateconfig")) out.push_back(withoutActionId(action));
        return out;
    }
    // Joins the three columns with '|', as in "Alice|td|secret". A failed query and a missing row
    // both give "none". The columns are dereferenced unchecked, so they must not be NULL.
    static std::string row(const std::string& number) {
        auto result = dbQuery("SELECT displayname, source, secret FROM extensions WHERE number = ?", {number});
        return result && !result->empty()
                   ? *(*result)[0].text(0) + "|" + *(*result)[0].text(1) + "|" + *(*result)[0].text(2)
                   : std::string("none");
    }
};

TEST_F(ProvisioningTest, CreatesTheSectionsTheDialplanLineAndTheEntry) {
    ASSERT_TRUE(amiAddPJSIPExtension(client_, "1005", "s3cret-1005", "Alice"));

    // The comparison covers order as well as content: the AOR comes first, then the authentication
    // section, then the endpoint, which refers to both through aors=1005 and auth=1005-auth.
    // Within one action the six-digit suffix ties a step's headers together; step 000000 creates
    // the section and later steps append to it. The name "Alice" appears in none of them, as the
    // caller id is built from the number.
    EXPECT_EQ(updates(),
              (std::vector<AmiHeaders>{
                  H{{"Action", "Updateconfig"}, {"SrcFilename", "pjsip.aor_custom.conf"},
                    {"DstFilename", "pjsip.aor_custom.conf"}, {"Action-000000", "NewCat"}, {"Cat-000000", "1005"},
                    {"Options-000000", "inherit='quillon-aor'"}, {"Action-000001", "append"}, {"Cat-000001", "1005"},
                    {"Var-000001", "mailboxes"}, {"Value-000001", "1005@default"}},
                  H{{"Action", "Updateconfig"}, {"SrcFilename", "pjsip.auth_custom.conf"},
                    {"DstFilename", "pjsip.auth_custom.conf"}, {"Action-000000", "NewCat"},
                    {"Cat-000000", "1005-auth"}, {"Options-000000", "inherit='quillon-auth'"},
                    {"Action-000001", "append"}, {"Cat-000001", "1005-auth"}, {"Var-000001", "password"},
                    {"Value-000001", "s3cret-1005"}, {"Action-000002", "append"}, {"Cat-000002", "1005-auth"},
                    {"Var-000002", "username"}, {"Value-000002", "1005"}},
                  H{{"Action", "Updateconfig"}, {"SrcFilename", "pjsip.endpoint_custom.conf"},
                    {"DstFilename", "pjsip.endpoint_custom.conf"}, {"Action-000000", "NewCat"},
                    {"Cat-000000", "1005"}, {"Options-000000", "inherit='quillon-endpoints'"},
                    {"Action-000001", "append"}, {"Cat-000001", "1005"}, {"Var-000001", "aors"},
                    {"Value-000001", "1005"}, {"Action-000002", "append"}, {"Cat-000002", "1005"},
                    {"Var-000002", "auth"}, {"Value-000002", "1005-auth"}, {"Action-000003", "append"},
                    {"Cat-000003", "1005"}, {"Var-000003", "callerid"}, {"Value-000003", "1005 TD <1005>"},
                    {"Action-000004", "append"}, {"Cat-000004", "1005"}, {"Var-000004", "outbound_auth"},
                    {"Value-000004", "1005-auth"}, {"Action-000005", "append"}, {"Cat-000005", "1005"},
                    {"Var-000005", "mailboxes"}, {"Value-000005", "1005@default"}},
              }));
    // The file ended without a line feed: the line still lands on a line of its own.
    EXPECT_EQ(dialplan(), "[from-internal-custom]\n\nexten => 1005,1,AGI(agi://localhost:8181)");
    auto commands = sim_->actionsNamed("Command");
    // Stops here if nothing was recorded, because the next line indexes the first command. Further
    // commands are allowed.
    ASSERT_GE(commands.size(), 1u);
    EXPECT_EQ(AmiMessage{commands[0]}.value("Command"), "module reload");

    // The sync refreshed the display name from the endpoint's caller id; the entry is
    // ours with its secret, in memory and in the database.
    auto entry = findExtension("1005");
    // Has to be an ASSERT: the lines below dereference the entry.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Source, "td");
    EXPECT_EQ(entry->Secret, "s3cret-1005");
    EXPECT_EQ(entry->Displayname, "1005 TD <1005>");
    EXPECT_EQ(row("1005"), "1005 TD <1005>|td|s3cret-1005");
    EXPECT_EQ(findExtensionAuth("1005"), "s3cret-1005");
    EXPECT_TRUE(findEndpoint("1005").has_value());
    EXPECT_FALSE(sim_->actionsNamed("Pjsipshowaors").empty());

    // Again: no second dialplan line (blanks ignored when looking).
    home_.writeFile(home_.asterisk() + "/extensions_custom.conf",
                    "[c]\nexten  =>  1005,1,Hangup()\n;exten => 1007,1,x\n");
    // Called directly, without the PBX. The existing line runs Hangup() rather than the AGI, yet
    // it counts as the entry for 1005, so the match rests on the number and not on the whole line,
    // and what stands in the file is kept.
    upsertExtensionsCustomConf("1005", dialplanLine("1005"));
    upsertExtensionsCustomConf("1007", dialplanLine("1007"));  // a commented-out line counts
    EXPECT_EQ(dialplan(), "[c]\nexten  =>  1005,1,Hangup()\n;exten => 1007,1,x\n");
    upsertExtensionsCustomConf("100", dialplanLine("100"));  // 1005 is not 100
    // The number must match in full, so 100 gets a line although 1005 begins with the same digits.
    // The added text starts with a line feed and ends without one, which is why a blank line
    // appears after a file that already ended in a line feed.
    EXPECT_EQ(dialplan(), "[c]\nexten  =>  1005,1,Hangup()\n;exten => 1007,1,x\n\nexten => 100,1,AGI(agi://localhost:8181)");
}

TEST_F(ProvisioningTest, RefusalsAndBadArgumentsBindNothing) {
    // An empty secret, an empty number and a null client are each refused before a first update
    // goes out, so no half-made extension can result.
    EXPECT_FALSE(amiAddPJSIPExtension(client_, "1005", "", "Alice"));
    EXPECT_FALSE(amiAddPJSIPExtension(client_, "", "secret", "Alice"));
    EXPECT_FALSE(amiAddPJSIPExtension(nullptr, "1005", "secret", "Alice"));
    EXPECT_TRUE(sim_->actionsNamed("Updateconfig").empty());

    // The PBX refuses the authentication section (its template is missing): the AOR
    // stays, no endpoint is written, nothing enters the directory.
    home_.writeFile(home_.asterisk() + "/pjsip.auth_custom.conf", "");
    EXPECT_FALSE(amiAddPJSIPExtension(client_, "1005", "secret", "Alice"));
    // Two updates were sent, the accepted AOR and the refused authentication section. The refusal
    // ends the sequence, so the endpoint update, the dialplan line and the directory entry do not
    // follow.
    EXPECT_EQ(updates().size(), 2u);
    EXPECT_NE(home_.readFile(home_.asterisk() + "/pjsip.aor_custom.conf").find("[1005](quillon-aor)"), std::string::npos);
    EXPECT_EQ(home_.readFile(home_.asterisk() + "/pjsip.endpoint_custom.conf").find("1005"), std::string::npos);
    EXPECT_FALSE(findExtension("1005").has_value());
    EXPECT_EQ(dialplan(), "[from-internal-custom]\n");
}

TEST_F(ProvisioningTest, NumbersThatAreNotPlainDigitsSendAndWriteNothing) {
    const std::string before = dialplan();
    // A comma, line feed or semicolon would change the meaning of a dialplan line, and brackets
    // that of a section header. "1234567890" is one digit over the limit of nine. The string with
    // a NUL needs its explicit length 5, or it would end at "10" and pass as plain digits; its
    // literal is split because "\001" would be read as a single octal escape.
    const std::string refused[] = {
        "1001,1,System(id)", "1001\nexten => 9,1,System(id)", "1001\r", "[1001]", "1001;x", "10a", " 1001",
        "+1001",             "-1",                             "1234567890", std::string("10\0" "01", 5), "",
    };
    // Calls the check, the whole sequence and its single steps separately, so each has to refuse
    // the number by itself and not rely on its caller.
    for (const std::string& exten : refused) {
        EXPECT_FALSE(isProvisionableExtension(exten)) << exten;
        EXPECT_FALSE(amiAddPJSIPExtension(client_, exten, "secret", "Mallory")) << exten;
        EXPECT_FALSE(amiUpdateconfigPjsipAor(client_, exten)) << exten;
        EXPECT_FALSE(amiUpdateconfigPjsipAuth(client_, exten, "secret")) << exten;
        EXPECT_FALSE(amiUpdateconfigPjsipEndpoint(client_, exten)) << exten;
        // Returns nothing to check here; the comparison with `before` after the loop shows whether
        // it wrote.
        upsertExtensionsCustomConf(exten, dialplanLine(exten));
        EXPECT_FALSE(findExtension(exten).has_value()) << exten;
    }
    EXPECT_TRUE(sim_->actionsNamed("Updateconfig").empty());
    EXPECT_TRUE(sim_->actionsNamed("Command").empty());
    EXPECT_EQ(dialplan(), before);
    EXPECT_EQ(home_.readFile(home_.asterisk() + "/pjsip.endpoint_custom.conf").find("Mallory"), std::string::npos);

    // Plain digits up to nine of them still work, leading zeros included.
    EXPECT_TRUE(isProvisionableExtension("007"));
    EXPECT_TRUE(isProvisionableExtension("999999999"));
    ASSERT_TRUE(amiAddPJSIPExtension(client_, "1001", "secret", "Bob"));
    // The simulator's record covers the whole test, so exactly three also means that the refused
    // numbers added none.
    EXPECT_EQ(updates().size(), 3u);
    EXPECT_EQ(dialplan(), before + "\nexten => 1001,1,AGI(agi://localhost:8181)");
}

TEST_F(ProvisioningTest, DisplayNameAndAMissingDialplanFile) {
    // An empty name falls back to the number.
    EXPECT_EQ(provisionedDisplayName("1005", ""), "1005");
    // The limit is 25 bytes, not characters. In the next case 24 bytes plus a two-byte character
    // would make 26, so the result stops at 24 rather than cutting the character in half.
    EXPECT_EQ(provisionedDisplayName("1005", std::string(30, 'x')), std::string(25, 'x'));
    // A two-byte character across the limit is left out whole.
    EXPECT_EQ(provisionedDisplayName("1005", std::string(24, 'x') + "\xc3\xa9yz"), std::string(24, 'x'));

    // With the file gone, adding the line has to create it. The leading line feed is written even
    // then, so the new file starts with an empty line.
    std::filesystem::remove(home_.asterisk() + "/extensions_custom.conf");
    // The sync would rename the new entry from the PBX; with the sync failing it keeps
    // the name provisioning gave it.
    sim_->answerAction("GetConfigJSON", {{"Response", "Error"}, {"Message", "Config file has invalid format"}});
    // Succeeds although the sync gets an error: the sections are already written by then, and the
    // row keeps the name cut from 30 to 25 bytes.
    ASSERT_TRUE(amiAddPJSIPExtension(client_, "1005", "secret", std::string(30, 'B')));
    EXPECT_EQ(dialplan(), "\nexten => 1005,1,AGI(agi://localhost:8181)");
    EXPECT_EQ(row("1005"), std::string(25, 'B') + "|td|secret");
}

}  // namespace
