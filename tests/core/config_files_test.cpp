// The configuration files: reading and completing config.json (with the PBX discovery
// of pbxconf/), roles and extension ranges, the settings save, the generators and the
// administrator password hash.
#include "core/config_files.h"

#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/http_client.h"
#include "tests/core/config_files_fixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Returns a copy made under the shared lock. Callers can therefore index it freely: a missing key
// reads as empty text and adds nothing to the real table.
StringTable configTable() {
    auto lock = lockStateShared();
    return coreState().config;
}

// Parsed with OrderedJson so that the keys come back in the order of the file, which is what the
// callers compare.
std::vector<std::string> keysInOrder(const std::string& text) {
    std::vector<std::string> keys;
    const OrderedJson object = OrderedJson::parse(text);
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// ---- generators ----

TEST(ConfigGenerators, LengthsAlphabetsAndPrefixRules) {
    const std::string lower = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct Case {
        std::string prefix;
        int n;
        std::string expectedPrefix;
        size_t randomLength;
    };
    // Fewer than 4 random characters are raised to 4, as with 2 and -3. A prefix gets an
    // underscore unless it is empty or already ends in one: "admin" with 6 gives "admin_" plus 6
    // characters, 12 in all, while "op_" stays as it is.
    for (const Case& c : {Case{"", 2, "", 4}, Case{"op_", 4, "op_", 4}, Case{"admin", 6, "admin_", 6},
                          Case{"x", -3, "x_", 4}, Case{"", 10, "", 10}}) {
        auto name = GenerateRandomUsername(c.prefix, c.n);
        ASSERT_TRUE(name) << name.error().message;
        ASSERT_EQ(name->size(), c.expectedPrefix.size() + c.randomLength) << *name;
        EXPECT_TRUE(name->starts_with(c.expectedPrefix)) << *name;
        std::string tail = name->substr(c.expectedPrefix.size());
        EXPECT_EQ(tail.find_first_not_of(lower), std::string::npos) << *name;
    }

    const std::string passwordAlphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+";
    // Lengths below 8 are raised to 8, as with 5 and 0, while 12 is kept.
    for (auto [n, expected] : {std::pair{5, 8u}, std::pair{12, 12u}, std::pair{0, 8u}}) {
        auto password = GenerateRandomPassword(n);
        ASSERT_TRUE(password);
        EXPECT_EQ(password->size(), expected);
        EXPECT_EQ(password->find_first_not_of(passwordAlphabet), std::string::npos) << *password;
    }
}

TEST(ConfigGenerators, EveryCharacterIsReachableAndRoughlyEquallyLikely) {
    // 500 draws expected per character; a modulo bias or a missed character lands far
    // outside these bounds (the standard deviation is about 22).
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+";
    std::map<char, int> counts;
    // The alphabet has 76 characters, so this is one password of 38000. The bounds below lie 170
    // from the expected 500, more than seven standard deviations, so a sound generator will
    // practically never fail here by chance.
    auto text = GenerateRandomPassword(static_cast<int>(alphabet.size()) * 500);
    ASSERT_TRUE(text);
    for (char c : *text) ++counts[c];
    // The map holds just the characters that were drawn, so one that never comes up makes it
    // smaller than the alphabet.
    ASSERT_EQ(counts.size(), alphabet.size());
    for (auto [c, count] : counts) {
        EXPECT_GT(count, 330) << c;
        EXPECT_LT(count, 670) << c;
    }
}

// ---- administrator password ----

TEST_F(ConfigFilesTest, PasswordHashVerifiesOnlyTheRightPassword) {
    std::string hashed = hashPassword("correct horse");
    // "$y$" is the prefix crypt uses for yescrypt hashes.
    ASSERT_TRUE(hashed.starts_with("$y$")) << hashed;
    EXPECT_TRUE(isPasswordHash(hashed));
    EXPECT_NE(hashPassword("correct horse"), hashed);  // salted
    {
        // The hash goes into the table because verifyAdminPassword takes just the password and
        // compares it with the stored value. The block ends the exclusive lock before that call.
        auto lock = lockStateExclusive();
        coreState().config["admin_password"] = hashed;
    }
    EXPECT_TRUE(verifyAdminPassword("correct horse"));
    EXPECT_FALSE(verifyAdminPassword("correct horsE"));
    EXPECT_FALSE(verifyAdminPassword(""));
    // A clear-text value never counts as a stored hash.
    {
        auto lock = lockStateExclusive();
        coreState().config["admin_password"] = "plain";
    }
    EXPECT_FALSE(isPasswordHash("plain"));
    // The right text is refused too: there is no fallback to comparing clear text, so a password
    // must be hashed before anyone can log in with it.
    EXPECT_FALSE(verifyAdminPassword("plain"));
}

// ---- readFileConfig ----

TEST_F(ConfigFilesTest, MissingConfigLeavesTableEmptyAndWritesNothing) {
    // The PBX files are complete here, so it is the missing config.json alone that keeps
    // credentials from being generated.
    writePbxFiles();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = readFileConfig(pbxDiscovery());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // A missing file counts as success, not as an error.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(configTable().empty());
    EXPECT_FALSE(fs::exists("config.json"));
    EXPECT_EQ(out.find("Generated"), std::string::npos);
    EXPECT_EQ(err.find("Generated"), std::string::npos);
}

// Starts from a file that names just the Asterisk directory and follows each other value to its
// source: generated, read from the PBX files, or a default.
TEST_F(ConfigFilesTest, FirstStartCompletesAndRewritesTheFile) {
    writePbxFiles();
    writeConfig();
    // The traces come out at DEBUG, and the checks at the end need them to look for secrets.
    currentLogLevel = DEBUG;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = readFileConfig(pbxDiscovery());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().message;

    std::smatch name;
    // The username is announced on standard output and the password on standard error, so both
    // streams are captured and searched apart.
    ASSERT_TRUE(std::regex_search(out, name, std::regex("Generated username: (admin_[a-z0-9]{6})\n"))) << out;
    std::smatch password;
    ASSERT_TRUE(std::regex_search(err, password, std::regex("(^|\n)Generated password: (\\S{12})\n"))) << err;
    // This message is the one place where the test can get the clear password, as the file holds
    // its hash.
    const std::string clearPassword = password[2];

    const std::string text = read("config.json");
    // writeConfig wrote indented text with a newline at the end, so the compact form without one
    // shows that the file was really rewritten.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find(' '), std::string::npos);  // compact
    EXPECT_EQ(keysInOrder(text),
              (std::vector<std::string>{"admin_password", "admin_username", "ami_password", "ami_username",
                                        "asterisk_conf_path", "auto_join", "cert_dir", "logo_filename",
                                        "public_hostname", "public_ip", "wifi_bssid", "wifi_ssid"}));
    // The file holds the AMI secret in clear text, so it is readable by its owner alone.
    EXPECT_EQ(mode("config.json"), 0600u);

    Json saved = Json::parse(text);
    EXPECT_EQ(saved["admin_username"], name[1].str());
    EXPECT_TRUE(saved["admin_password"].get<std::string>().starts_with("$y$"));
    EXPECT_EQ(text.find(clearPassword), std::string::npos);
    EXPECT_EQ(saved["ami_username"], "admin");
    EXPECT_EQ(saved["ami_password"], "amisecret1");
    EXPECT_EQ(saved["auto_join"], "no");
    EXPECT_EQ(saved["cert_dir"], "/etc/asterisk/keys/integration");
    EXPECT_EQ(saved["logo_filename"], "logo.png");
    EXPECT_EQ(saved["public_ip"], "198.51.100.4");
    EXPECT_EQ(saved["public_hostname"], "pbx.example.com");
    EXPECT_EQ(saved["wifi_ssid"], "");
    EXPECT_EQ(saved["wifi_bssid"], "");
    // Not set while the logo name is a default; the next test, whose file names a logo, finds this
    // key filled.
    EXPECT_EQ(configTable().count("ok_logo_filename"), 0u);

    EXPECT_TRUE(verifyAdminPassword(clearPassword));
    EXPECT_FALSE(verifyAdminPassword(clearPassword + "x"));
    // Traces at DEBUG never carry the secrets.
    EXPECT_EQ(out.find(clearPassword), std::string::npos);
    EXPECT_EQ(out.find("amisecret1"), std::string::npos);
    EXPECT_EQ(out.find(saved["admin_password"].get<std::string>()), std::string::npos);
    // Shows that the configuration was traced at all; with no trace, the checks above would pass
    // without proving anything.
    EXPECT_NE(out.find("********"), std::string::npos);
}

TEST_F(ConfigFilesTest, ClearTextPasswordIsStoredHashedAndACompleteFileIsLeftAlone) {
    writePbxFiles();
    // Gives every value except the AMI login, which comes from manager.conf, and has the
    // administrator password in clear text, so the first read has something to rewrite.
    writeConfig(R"("admin_username":"boss","admin_password":"hunter2","auto_join":"yes","cert_dir":"/c",
                   "logo_filename":"mine.png","public_hostname":"h.example","public_ip":"192.0.2.50",
                   "wifi_ssid":"net","wifi_bssid":"aa:bb","apikey":"k")");
    ASSERT_TRUE(readFileConfig(pbxDiscovery()));
    std::string text = read("config.json");
    Json saved = Json::parse(text);
    EXPECT_TRUE(isPasswordHash(saved["admin_password"]));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // The hash was made from the text in the file, so the administrator's own password goes on
    // working after the rewrite.
    EXPECT_TRUE(verifyAdminPassword("hunter2"));
    EXPECT_EQ(saved["admin_username"], "boss");
    EXPECT_EQ(saved["public_hostname"], "h.example");
    EXPECT_EQ(configTable()["ok_logo_filename"], "mine.png");

    // Nothing left to complete: a second read does not rewrite the file, even though
    // the AMI secret is taken afresh and the table may differ.
    write("config.json", text + "\n");
    // The new secret must reach the table while the file stays as it is. The newline added to
    // config.json gives a rewrite away, since the compact form ends without one.
    write(asterisk_ + "/manager.conf", "[admin]\nsecret=rotated\n");
    ASSERT_TRUE(readFileConfig(pbxDiscovery()));
    EXPECT_EQ(read("config.json"), text + "\n");
    EXPECT_EQ(configTable()["ami_password"], "rotated");
}

TEST_F(ConfigFilesTest, FatalCasesCarryTheirMessages) {
    struct Case {
        std::string manager;
        std::string transports;
        std::string members;
        std::string message;
    };
    // In order: no [admin] section, an [admin] section without a secret, no host name from either
    // the key file "a.key" or the failing lookup, and an Asterisk directory that does not exist.
    const Case cases[] = {
        {"[general]\nsecret=x\n", transportsWithAddress, "", "Invalid AMI login!"},
        {"[admin]\npermit=1\n", transportsWithAddress, "", "Invalid AMI login!"},
        {managerWithSecret, "[0.0.0.0-tls]\npriv_key_file=/etc/asterisk/keys/a.key\n", "", "public_hostname required!"},
        {managerWithSecret, transportsWithAddress, R"("asterisk_conf_path":"/nonexistent/asterisk")",
         "/nonexistent/asterisk does not exist!"},
    };
    for (const Case& c : cases) {
        // The cases share one test and so one set of tables; without this, values found in one
        // case could satisfy the next.
        resetTables();
        writePbxFiles(c.manager, c.transports);
        writeConfig();
        // Replaces the whole file, because writeConfig would put the test's own directory over the
        // path given here.
        if (!c.members.empty()) write("config.json", "{" + c.members + "}");
        const std::string before = read("config.json");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto result = readFileConfig(pbxDiscovery());
        // The capture ends before the checks, so that their failure messages reach the real
        // output.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().exitStatus, 1);
        // A start that fails must not leave a half-completed file or freshly generated credentials
        // behind.
        EXPECT_EQ(read("config.json"), before) << c.message;
    }
}

TEST_F(ConfigFilesTest, EmptyObjectDefaultsTheAsteriskDirectory) {
    // On a host with that directory the default would pass the existence check, and the read would
    // go on to real PBX files.
    if (fs::exists("/etc/asterisk")) GTEST_SKIP() << "/etc/asterisk exists on this host";
    write("config.json", "{}");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = readFileConfig(pbxDiscovery());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "/etc/asterisk does not exist!");
    // The default is in the table even though the read failed, while the file still holds the bare
    // object.
    EXPECT_EQ(configTable()["asterisk_conf_path"], "/etc/asterisk");
    EXPECT_EQ(read("config.json"), "{}");
}

TEST_F(ConfigFilesTest, UnparsableConfigIsTracedAndNeverOverwritten) {
    writePbxFiles();
    // Broken twice, by the doubled comma and the missing closing brace. The text looks like real
    // settings, which an overwrite would destroy.
    const std::string broken = "{\"admin_username\": \"boss\",, \"smtp_password\": \"p\"";
    write("config.json", broken);
    {
        // The broken file cannot supply the directory, so the table has to name it before the
        // read.
        auto lock = lockStateExclusive();
        coreState().config["asterisk_conf_path"] = asterisk_;
        coreState().config["kept"] = "yes";
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = readFileConfig(pbxDiscovery());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(read("config.json"), broken);
    // A failed parse leaves earlier table entries standing, and discovery still runs on top of
    // them, as the public address below shows.
    EXPECT_EQ(configTable()["kept"], "yes");
    EXPECT_EQ(configTable()["public_ip"], "198.51.100.4");
}

TEST_F(ConfigFilesTest, NonTextMembersAreSkipped) {
    writePbxFiles();
    // A number and a null stand among proper texts. They must not make the whole read fail.
    writeConfig(R"("admin_username":"boss","admin_password":"x","name":7,"auto_join":null,"wifi_bssid":"b")");
    ASSERT_TRUE(readFileConfig(pbxDiscovery()));
    auto table = configTable();
    // A key without a default is simply absent from the table; the number 7 is not turned into the
    // text "7".
    EXPECT_EQ(table.count("name"), 0u);
    EXPECT_EQ(table["auto_join"], "no");  // null is not a text, so the default applies
}

// ---- roles.json and extension_range.json ----

TEST_F(ConfigFilesTest, RolesDefaultsWrittenWhenMissingAndKeptUnderAPartialFile) {
    // With no roles.json in the new directory, the read writes the defaults out.
    readFileRoles();
    const std::string defaults = R"({"admin":"Admin","customer":"Customer","default":"default","employee":"Employee"})";
    EXPECT_EQ(read("roles.json"), defaults);
    EXPECT_EQ(mode("roles.json"), 0644u);

    write("roles.json", R"({"admin":"Boss","guest":"Guest"})");
    readFileRoles();
    StringTable roles;
    {
        auto lock = lockStateShared();
        roles = coreState().roles;
    }
    // The file is laid over the defaults: "admin" is replaced, "guest" is added and the other
    // three stay. The file itself is not completed with them.
    EXPECT_EQ(roles, (StringTable{{"admin", "Boss"}, {"customer", "Customer"}, {"default", "default"},
                                  {"employee", "Employee"}, {"guest", "Guest"}}));
    EXPECT_EQ(read("roles.json"), R"({"admin":"Boss","guest":"Guest"})");

    write("roles.json", "[not json");
    readFileRoles();
    {
        auto lock = lockStateShared();
        // Back to the four defaults. "guest" from the read before is gone, so the table is built
        // anew on each read and not added to.
        EXPECT_EQ(coreState().roles.size(), 4u);
    }
    EXPECT_EQ(read("roles.json"), "[not json");
}

TEST_F(ConfigFilesTest, ExtensionRangesHoldExactlyTheFilesEntries) {
    // Copies under the shared lock and releases it on return, so that the next read can take the
    // lock.
    auto table = [] {
        auto lock = lockStateShared();
        return coreState().extension_range;
    };
    readFileExtensionRange();
    EXPECT_EQ(read("extension_range.json"),
              R"({"admin":"100,199","customer":"300,309","default":"310,319","employee":"200,299"})");
    EXPECT_EQ(mode("extension_range.json"), 0644u);
    EXPECT_EQ(table().size(), 4u);

    write("extension_range.json", "{\n  \"admin\": \"500,599\"\n}\n");
    readFileExtensionRange();
    // Unlike the roles, the defaults are not mixed in: an entry left out of the file is left out
    // of the table.
    EXPECT_EQ(table(), (StringTable{{"admin", "500,599"}}));
    // A file that parses is written back in compact form.
    EXPECT_EQ(read("extension_range.json"), R"({"admin":"500,599"})");

    write("extension_range.json", "{\"admin\":");
    readFileExtensionRange();
    // A broken file empties the table. Neither the defaults nor the ranges of the read before
    // stand in for it, and the file is kept for repair.
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(read("extension_range.json"), "{\"admin\":");
}

// ---- saveConfig and loadConfig ----

TEST_F(ConfigFilesTest, SaveKeepsABackupAndWritesTheTwentyFourKeysInFieldOrderThenTheOthers) {
    // Keys the typed view lacks are read elsewhere (the mail sender, the registration):
    // they stay, after the typed fields.
    const std::string old = R"({"admin_password":"$y$old","extra":"kept","SMTPPassword":"s3"})";
    // Holds an older hash and two keys that Config has no field for, one of them with capitals.
    write("config.json", old);
    ::chmod("config.json", 0600);
    Config cfg;
    cfg.AdminUsername = "boss";
    cfg.AdminPassword = "new secret";
    // The characters &, < and > are there for the escaping check further down.
    cfg.Name = "A & B <pbx>";
    cfg.AdminEmail = "a@example.com";

    testing::internal::CaptureStderr();
    auto saved = saveConfig(cfg);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved) << saved.error().message;

    const std::string path = dir_ + "/config.json";
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)" + stamp + "Backup created: " + path + "\\.bak\n"))) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(stamp + "Config saved successfully to " + path + "\n"))) << err;
    EXPECT_EQ(err.find("new secret"), std::string::npos);

    // The backup must be the old file byte for byte, before any merging or reformatting.
    EXPECT_EQ(read("config.json.bak"), old);
    // The new text goes to this temporary name first; its absence afterwards shows that a
    // successful save leaves nothing behind.
    EXPECT_FALSE(fs::exists("config.json.tmp"));
    EXPECT_EQ(mode("config.json"), 0600u);

    const std::string text = read("config.json");
    EXPECT_TRUE(text.starts_with("{\n  \"admin_username\": \"boss\",\n  \"admin_password\": \"$y$")) << text;
    // The two extra keys come last, "SMTPPassword" before "extra", though the old file had them
    // the other way round: capitals sort before small letters. "smtp_password" and "SMTPPassword"
    // are different keys and both stay.
    EXPECT_EQ(keysInOrder(text),
              (std::vector<std::string>{"admin_username", "admin_password", "ami_password", "ami_username",
                                        "apikey", "asterisk_conf_path", "auto_join", "cert_dir", "homepageurl",
                                        "logo_filename", "max_extension_count_per_user", "name", "ok_bssid",
                                        "ok_logo_filename", "ok_ssid", "public_hostname", "public_ip",
                                        "wifi_bssid", "wifi_ssid", "smtp_host", "smtp_port", "smtp_username",
                                        "smtp_password", "admin_email", "SMTPPassword", "extra"}));
    EXPECT_NE(text.find(R"("A \u0026 B \u003cpbx\u003e")"), std::string::npos);
    EXPECT_EQ(text.find("new secret"), std::string::npos);

    auto loaded = loadConfig();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->Name, "A & B <pbx>");
    EXPECT_EQ(loaded->AdminEmail, "a@example.com");
    EXPECT_TRUE(loaded->AdminPassword.starts_with("$y$"));
    {
        auto lock = lockStateExclusive();
        // Put there by hand, since verifyAdminPassword reads the table and not the file.
        coreState().config["admin_password"] = loaded->AdminPassword;
    }
    EXPECT_TRUE(verifyAdminPassword("new secret"));

    // A stored hash handed back by the settings page is kept as it is.
    const std::string hash = loaded->AdminPassword;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(saveConfig(*loaded));
    testing::internal::GetCapturedStderr();
    // Hashing the hash once more would lock the administrator out, as the password would no longer
    // match.
    EXPECT_EQ(loadConfig()->AdminPassword, hash);
    // One backup is kept: the second save replaces the first one with the file it is about to
    // change.
    EXPECT_EQ(read("config.json.bak"), text);
}

TEST_F(ConfigFilesTest, SaveCreatesTheDirectoryAndAFailedWriteKeepsTheOldFile) {
    Settings s = settings();
    // Neither "nested" nor "home" exists yet, so both levels have to be created.
    s.home = dir_ + "/nested/home";
    setSettings(s);
    testing::internal::CaptureStderr();
    auto saved = saveConfig(Config{});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved) << saved.error().message;
    // With no earlier file there is nothing to back up, and no message may claim otherwise.
    EXPECT_EQ(err.find("Backup created"), std::string::npos);
    // The mask can be read only by setting it, so it is set to 0 for a moment and then put back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // New directories lose the bits of the mask: with 027, for example, 0755 becomes 0750. The
    // file's 0600 is compared without the mask.
    EXPECT_EQ(mode(dir_ + "/nested/home"), 0755u & ~mask);
    EXPECT_EQ(mode(s.configPath()), 0600u);
    const std::string before = read(s.configPath());

    fs::create_directory(s.configPath() + ".tmp");  // the temporary file cannot be opened
    Config cfg;
    cfg.Name = "changed";
    testing::internal::CaptureStderr();
    saved = saveConfig(cfg);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(saved);
    // The write fails at the temporary name, before the real file is touched, so the old settings
    // survive.
    EXPECT_EQ(read(s.configPath()), before);
}

TEST_F(ConfigFilesTest, LoadConfigIgnoresUnknownKeysAndReportsErrors) {
    // The unknown key holds a number, which does no harm, as its value is not looked at. A missing
    // key leaves its field empty.
    write("config.json", R"({"name":"srv","unknown":5,"smtp_port":"587"})");
    auto loaded = loadConfig();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->Name, "srv");
    EXPECT_EQ(loaded->SMTPPort, "587");
    EXPECT_EQ(loaded->AdminUsername, "");

    // Here a known key has the wrong type, and that fails the load, whereas readFileConfig skips
    // such a member.
    write("config.json", R"({"name":5})");
    EXPECT_FALSE(loadConfig());
    write("config.json", R"({"name":)");
    EXPECT_FALSE(loadConfig());
    // A nesting bomb is refused before it is parsed, never overflowing the stack.
    write("config.json", R"({"name":"srv","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
    // The two fills nest 200000 arrays, enough to exhaust the stack of a parser that calls itself
    // once per level.
    auto deep = loadConfig();
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, dir_ + "/config.json: JSON nested too deeply");
    // The NUL is added as a counted string, because a literal would end there. The object before
    // it is 14 bytes long, so the error names byte 15, counting from 1. A parser that stopped at
    // the NUL would accept the file and miss the junk.
    write("config.json", std::string(R"({"name":"srv"})") + std::string(1, '\0') + "junk");
    auto nul = loadConfig();
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, dir_ + "/config.json: invalid JSON at byte 15");
    fs::remove("config.json");
    auto missing = loadConfig();
    ASSERT_FALSE(missing);
    // The message has the same form as the others, with the full path, so the operator sees which
    // file was looked for.
    EXPECT_EQ(missing.error().message, "open " + dir_ + "/config.json: no such file or directory");
}

TEST_F(ConfigFilesTest, TraceMasksEverySecretKey) {
    {
        auto lock = lockStateExclusive();
        auto& config = coreState().config;
        // Each value is a common marker followed by its key. One search for the marker covers them
        // all, and the printed trace then tells which key leaked. A new secret key belongs in this
        // list.
        for (const char* key : {"admin_password", "ami_password", "apikey", "wifi_password", "smtp_password",
                                "SMTPPassword"})
            config[key] = std::string("secret-of-") + key;
        config["name"] = "visible-name";
    }
    // The trace must come out for the test to mean anything; the check for the visible name below
    // confirms that it did.
    currentLogLevel = DEBUG;
    testing::internal::CaptureStdout();
    traceConfig();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("secret-of-"), std::string::npos) << out;
    EXPECT_NE(out.find("visible-name"), std::string::npos) << out;
    // The key stays readable and just its value is masked, so the trace still shows that a value
    // is set.
    EXPECT_NE(out.find(R"("apikey":"********")"), std::string::npos) << out;
}

}  // namespace
