// Loading and rendering of the console's page templates, and the humanTime helper.
#include "console/templates.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kainjow::mustache::data;

namespace {

// A temporary working directory holding a copy of the shipped templates; the test runs
// inside it and the previous working directory comes back afterwards.
class TemplatesTest : public ::testing::Test {
protected:
    // Templates are looked up relative to the working directory, so the test has to move into the
    // copy. previous_ is saved first because TearDown() also runs after a failed SetUp() and needs
    // a path to return to.
    void SetUp() override {
        previous_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "tandrel-templates-XXXXXX").string();
        // mkdtemp writes the final name over the XXXXXX in the buffer it is given, so it needs a
        // writable string, and dir_ can be set only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // A full copy lets tests break or remove files without touching the source tree.
        fs::copy(fs::path(TANDREL_SOURCE_DIR) / "install" / "templates", dir_ / "templates",
                 fs::copy_options::recursive);
        fs::current_path(dir_);
    }
    // Leaves the directory before deleting it. The error_code overload keeps a failed removal from
    // throwing; an empty dir_, left by a failed SetUp(), removes nothing.
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The stream is a temporary, so the file is closed and complete at the end of the statement
    // and a following loadTemplates() sees the whole text. The file name may include a
    // subdirectory, but that directory must already exist.
    void writeTemplate(const std::string& file, const std::string& text) {
        std::ofstream(dir_ / "templates" / file, std::ios::trunc) << text;
    }
    // Reports a failed render and returns empty text so the test can go on. The check matters
    // because an empty page would satisfy the expectations that something is absent. The error is
    // read only on failure, as there is none to read on success.
    std::string render(const std::string& name, const Json& record) {
        auto page = renderTemplate(name, templateData(record));
        EXPECT_TRUE(page) << name << ": " << (page ? "" : page.error().message);
        return page ? *page : std::string();
    }

    // Set in SetUp() and restored in TearDown(). The working directory belongs to the whole
    // process, so a later test would otherwise start in a deleted directory.
    fs::path previous_;
    fs::path dir_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Cuts the time to whole seconds and writes it in UTC, for example 2025-10-01T12:03:59Z. That is
// 20 characters and the closing zero, which fits the buffer of 32. gmtime_r fills a local struct
// instead of shared storage.
std::string rfc3339Utc(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

TEST_F(TemplatesTest, ShippedSetLoadsAndEveryPageRendersWithoutData) {
    ASSERT_TRUE(loadTemplates());
    for (std::string_view name : consolePageNames) {
        // No data is passed, so names used in the templates have no value. A page has to render
        // with these left empty rather than fail.
        auto page = renderTemplate(std::string(name));
        ASSERT_TRUE(page) << name << ": " << page.error().message;
        EXPECT_TRUE(contains(*page, "/static/console.css")) << name;
        EXPECT_TRUE(contains(*page, "action=\"/logout\"")) << name;
        EXPECT_TRUE(contains(*page, "</html>")) << name;
        // No template syntax leaks into the page (a comment closed early, a stray tag).
        EXPECT_FALSE(contains(*page, "{{") || contains(*page, "}}")) << name;
    }
    auto login = renderTemplate("login");
    ASSERT_TRUE(login) << login.error().message;
    EXPECT_TRUE(contains(*login, "name=\"username\""));
    EXPECT_TRUE(contains(*login, "name=\"password\""));
    // The login page has no session to end, so it is checked apart from the console pages, which
    // must show the logout form.
    EXPECT_FALSE(contains(*login, "action=\"/logout\""));
    EXPECT_FALSE(contains(*login, "{{") || contains(*login, "}}"));
}

TEST_F(TemplatesTest, MissingOrBrokenFileStopsLoadingAndNamesTheFile) {
    struct Case {
        std::string file;
        std::optional<std::string> text;  // nothing: the file is removed
    };
    // The first three cases remove a file. The others break the syntax in different ways: a
    // section left open, a closing tag without its opening, and a tag whose braces do not close.
    const std::vector<Case> cases = {
        {"users.html", std::nullopt},
        {"layout.html", std::nullopt},
        {"login.html", std::nullopt},
        {"settings.html", "<p>{{#Message}}unclosed</p>"},
        {"layout.html", "{{> page}}{{/HideMenu}}"},
        {"login.html", "{{Message"},
    };
    const fs::path shipped = fs::path(TANDREL_SOURCE_DIR) / "install" / "templates";
    // Each pass breaks one file, tries to load and restores it at the end. Without the restore, a
    // later case could fail because of an earlier file and the name in the message would be wrong.
    for (const auto& c : cases) {
        const fs::path target = dir_ / "templates" / c.file;
        if (c.text) {
            writeTemplate(c.file, *c.text);
        } else {
            fs::remove(target);
        }
        auto loaded = loadTemplates();
        ASSERT_FALSE(loaded) << c.file;
        // The error carries the exit status along with the message, so the loader itself returns
        // instead of ending the process.
        EXPECT_EQ(loaded.error().exitStatus, 2) << c.file;
        EXPECT_TRUE(contains(loaded.error().message, "templates/" + c.file)) << loaded.error().message;
        // overwrite_existing serves both kinds of case: a removed file is created again and a
        // broken one is replaced.
        fs::copy_file(shipped / c.file, target, fs::copy_options::overwrite_existing);
    }
    // The parse error itself is part of the message.
    writeTemplate("about.html", "{{#AppName}}");
    auto loaded = loadTemplates();
    ASSERT_FALSE(loaded);
    // AppName is the section left open, so finding it shows that the parser's own message was
    // passed on and not just the file name.
    EXPECT_TRUE(contains(loaded.error().message, "AppName")) << loaded.error().message;
}

TEST_F(TemplatesTest, ValuesAreEscapedAndUnknownNamesAreReported) {
    ASSERT_TRUE(loadTemplates());
    // In the JSON library's initializer lists, a list of pairs that start with a string becomes an
    // object, and the extra pair of braces around it makes an array. So Users is a list with one
    // record.
    const std::string page = render("users", {{"Users", {{{"Username", "<script>alert('x')</script>"},
                                                          {"Email", "a&b@example.com"}}}}});
    EXPECT_FALSE(contains(page, "<script>alert"));
    // Checks the escaped form as well, since a page without the record would also lack the script
    // tag. The single quotes are escaped too.
    EXPECT_TRUE(contains(page, "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;"));
    EXPECT_TRUE(contains(page, "a&amp;b@example.com"));

    // An unknown name comes back as an error value that the caller can report; nothing is thrown.
    auto missing = renderTemplate("x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Template not found: x");
}

TEST_F(TemplatesTest, ExecutionErrorIsReportedAndDoesNotSpoilLaterRenders) {
    // humanTime is a section helper; used as a plain value it cannot render.
    writeTemplate("about.html", "<p>{{AppName}}</p>{{#Broken}}{{humanTime}}{{/Broken}}");
    // The file parses without complaint, because the misuse sits inside the Broken section and
    // shows only when that section is rendered.
    ASSERT_TRUE(loadTemplates());
    auto failed = renderTemplate("about", templateData(Json{{"Broken", true}}));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Template execution error: ")) << failed.error().message;

    // The same template without Broken skips the faulty part. It must render in full, so the
    // failure before it may leave nothing behind in the shared template.
    auto after = renderTemplate("about", templateData(Json{{"AppName", "Tandrel"}}));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(contains(*after, "<p>Tandrel</p>"));
}

TEST(HumanTime, TableOfAges) {
    // A fixed present makes the ages exact, so values right at a boundary can be tested without
    // depending on how fast the test runs.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
    // Ages are rounded down to whole units: 3599 s is 59 full minutes, and 3 h 59 min is still 3
    // hours. The unit changes at 60 s, 3600 s and 24 h, and the plural stays even for 1. A
    // negative age, a time in the future, reads "just now".
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
        {0s, "just now"},
        {59s, "just now"},
        {60s, "1 minutes ago"},
        {61s, "1 minutes ago"},
        {3599s, "59 minutes ago"},
        {3600s, "1 hours ago"},
        {3h + 59min, "3 hours ago"},
        {24h - 1s, "23 hours ago"},
        {24h, "1 days ago"},
        {47h, "1 days ago"},
        {48h, "2 days ago"},
        {-1s, "just now"},
        {-72h, "just now"},
    };
    for (const auto& [age, text] : cases) {
        EXPECT_EQ(humanTimeAt(now - age, now), text) << age.count();
    }
    EXPECT_EQ(humanTime(std::chrono::system_clock::now() + 1h), "just now");
    // Here the real clock is used. An age of 61 s leaves room on both sides: the answer stays the
    // same until the age reaches 120 s.
    EXPECT_EQ(humanTime(std::chrono::system_clock::now() - 61s), "1 minutes ago");
}

TEST(HumanTime, ReadsTheTimeFormatsOfTheRecords) {
    // The same instant is written in several ways: 14:03:59 at +02:00, 12:03:59 in UTC and
    // 07:03:59 at -05:00. A wrong sign in the offset would move the result by hours.
    const auto expected = std::chrono::system_clock::time_point(std::chrono::seconds(1'759'320'239));
    EXPECT_EQ(parseTemplateTime("2025-10-01T14:03:59+02:00"), expected);
    EXPECT_EQ(parseTemplateTime("2025-10-01T12:03:59Z"), expected);
    // The quarter second is dropped, since the result equals the whole second.
    EXPECT_EQ(parseTemplateTime("2025-10-01T07:03:59.250-05:00"), expected);
    // Plain digits are read as seconds since the epoch, and the blanks around them are ignored.
    EXPECT_EQ(parseTemplateTime(" 1759320239 "), expected);
    // A database date-time carries no zone: it is local time.
    std::tm local{};
    const std::time_t t = 1'759'320'239;
    // The text is built with the local time zone of the machine, so the expectation holds wherever
    // the test runs.
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(parseTemplateTime(text), expected);
    // Covers empty text, words, month 13, an offset without its minutes, a date without a time,
    // and digits followed by a letter. The last shows that the whole text must be a number, not
    // just its beginning.
    for (std::string_view bad : {"", "yesterday", "2025-13-01T00:00:00Z", "2025-10-01T14:03:59+2",
                                 "2025-10-01", "12a"}) {
        EXPECT_FALSE(parseTemplateTime(bad)) << bad;
    }
}

TEST_F(TemplatesTest, HumanTimeHelperInsideTemplates) {
    ASSERT_TRUE(loadTemplates());
    // The extra five minutes keep the age clear of the 3 hour boundary, and a slow run has 55
    // minutes before the text would change to 4 hours.
    const auto created = rfc3339Utc(std::chrono::system_clock::now() - 3h - 5min);
    // The second record has no Email or Hostname and a Created value that is no time, so the page
    // must cope with both in one list.
    const std::string page = render(
        "joinrequests",
        {{"JoinRequests",
          {{{"Id", "r1"}, {"Username", "carol"}, {"Email", "carol@example.com"}, {"Created", created},
            {"Status", 1}, {"Hostname", "pbx.example.com"}},
           {{"Id", "r2"}, {"Username", "dave"}, {"Created", "not a time <b>"}, {"Status", -1}}}},
         {"Page", 1}, {"HasPrev", false}, {"HasNext", false}});
    EXPECT_TRUE(contains(page, ">3 hours ago<")) << page;
    // The exact time remains available as the title beside the rounded text.
    EXPECT_TRUE(contains(page, "title=\"" + created + "\""));
    // Text that is no time stays as it was, escaped.
    EXPECT_TRUE(contains(page, ">not a time &lt;b&gt;<"));
    EXPECT_TRUE(contains(page, "data-id=\"r1\""));
    // A negative number must reach the attribute with its sign.
    EXPECT_TRUE(contains(page, "data-status=\"-1\""));
    // The menu marks the entry of the page being rendered, though the data does not name it.
    EXPECT_TRUE(contains(page, "class=\"active\">Join requests<"));
}

TEST_F(TemplatesTest, PagesShowTheirRecords) {
    ASSERT_TRUE(loadTemplates());

    // The second page of two: going back is possible, going on is not. The search text holds an
    // ampersand because it is put back into an attribute of the search form.
    const std::string users = render(
        "users", {{"Users",
                   {{{"Username", "alice"}, {"Email", "alice@example.com"}, {"Roleid", "employee"}, {"Status", 1}},
                    {{"Username", "bob"}, {"Email", "bob@example.com"}, {"Roleid", "customer"}, {"Status", 0}}}},
                  {"JoinRequests", Json::array()},
                  {"Page", 2}, {"PrevPage", 1}, {"NextPage", 3}, {"HasPrev", true}, {"HasNext", false},
                  {"Search", "a&b"}});
    // The value 1 for the page field comes from PrevPage, so the link back leads to the page
    // before the current one.
    for (const char* part : {"alice", "bob@example.com", "employee", "Page 2", "name=\"page\" value=\"1\"",
                             "value=\"a&amp;b\"", "class=\"active\">Users<", "action=\"/deleteuser\""}) {
        EXPECT_TRUE(contains(users, part)) << part;
    }
    // NextPage is 3, but HasNext is false: the flag decides whether the link appears, not the
    // number.
    EXPECT_FALSE(contains(users, "Next →"));
    EXPECT_FALSE(contains(users, "No users"));

    // The extensions page is given the list itself; the secret is never shown in the list.
    const std::string extensions = render(
        "extensions", Json::array({{{"Number", "201"}, {"Displayname", "Front desk"}, {"Public", "yes"},
                                    {"Secret", "sip-secret-201"}, {"Status", "Reachable"}},
                                   {{"Number", "202"}, {"Displayname", "Back office"}}}));
    EXPECT_TRUE(contains(extensions, "Front desk"));
    // This record has no Public, Secret or Status, so a missing member must not keep its row from
    // being shown.
    EXPECT_TRUE(contains(extensions, "name=\"number\" value=\"202\""));
    EXPECT_FALSE(contains(extensions, "sip-secret-201"));
    EXPECT_FALSE(contains(extensions, "No extensions yet"));
    // The counterpart to the check above: the hint belongs to the empty list and shows that the
    // searched text really exists.
    EXPECT_TRUE(contains(render("extensions", Json::array()), "No extensions yet"));

    // Settings: fields and notices shown, stored secrets never put back into the form.
    const std::string settings = render(
        "settings", {{"AdminUsername", "admin42"}, {"AdminPassword", "pw-should-not-show"},
                     {"SMTPPassword", "smtp-should-not-show"}, {"PublicHostname", "pbx.example.com"},
                     {"AutoJoin", "yes"}, {"Message", "Settings saved successfully."}, {"Error", ""}});
    EXPECT_TRUE(contains(settings, "value=\"admin42\""));
    EXPECT_TRUE(contains(settings, "value=\"pbx.example.com\""));
    EXPECT_TRUE(contains(settings, "Settings saved successfully."));
    EXPECT_TRUE(contains(settings, "data-value=\"yes\""));
    // Both passwords in the data end in the same words, so one search covers them. They are passed
    // in on purpose: the template must leave them out even when it is given them.
    EXPECT_FALSE(contains(settings, "should-not-show"));
    // These names are the contract between the page and the save. An input that is renamed or lost
    // in the template would no longer arrive under the name the server expects.
    for (const char* field : {"admin_username", "admin_password", "admin_email", "ami_password", "ami_username",
                              "asterisk_conf_path", "auto_join", "cert_dir", "homepageurl", "logo_filename",
                              "max_extension_count_per_user", "name", "public_hostname", "public_ip", "wifi_bssid",
                              "wifi_ssid", "smtp_host", "smtp_port", "smtp_username", "smtp_password"}) {
        EXPECT_TRUE(contains(settings, "name=\"" + std::string(field) + "\"")) << field;
    }

    const std::string edit = render(
        "edituserextension",
        {{"Errors", {"This extension is already assigned to another username."}},
         {"Form", {{"OriginalUsername", "alice"}, {"OriginalExtension", "201"}, {"Username", "alice"},
                   {"Extension", "202"}, {"Groupid", ""}}},
         {"AvailableExtensions", {"201", "202", "203"}}});
    // The page must keep the original extension 201 beside the newly chosen 202. After an error
    // the form is sent again, and the original values still say which assignment is being changed.
    for (const char* part : {"This extension is already assigned to another username.",
                             "name=\"original_username\" value=\"alice\"", "name=\"original_extension\" value=\"201\"",
                             "name=\"extension\" value=\"202\"", "<option value=\"203\">"}) {
        EXPECT_TRUE(contains(edit, part)) << part;
    }

    const std::string login = render("login", {{"Message", "Invalid username or password"}, {"HideMenu", false}});
    EXPECT_TRUE(contains(login, "Invalid username or password"));

    // HideMenu hides the menu and the logout link.
    const std::string hidden = render("dashboard", {{"Version", "2025.10.1"}, {"HideMenu", true}});
    EXPECT_TRUE(contains(hidden, "2025.10.1"));
    EXPECT_FALSE(contains(hidden, "class=\"menu\""));
    EXPECT_FALSE(contains(hidden, "action=\"/logout\""));
    // Renders the same page with the menu, to show that the searched class name exists. Otherwise
    // a renamed class would let the checks for the hidden menu pass unnoticed.
    EXPECT_TRUE(contains(render("dashboard", {{"Version", "2025.10.1"}, {"HideMenu", false}}), "class=\"menu\""));
}

TEST_F(TemplatesTest, RendersFromManyThreadsAtOnce) {
    writeTemplate("about.html", "<p>{{AppName}}</p>{{#Broken}}{{humanTime}}{{/Broken}}");
    ASSERT_TRUE(loadTemplates());
    // Both data values are built once and shared by the threads, which only read them.
    const auto good = templateData(Json{{"AppName", "Tandrel"}});
    const auto bad = templateData(Json{{"Broken", true}});
    // Rendered on this thread before the others start, so the comparison text comes from a run
    // without competition.
    const std::string expected = *renderTemplate("about", good);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Adding t shifts the pattern in each thread, so failing and successful renders
                // overlap. Thread 0 fails at i = 0, 3, 6 and thread 1 at i = 2, 5, 8. An error in
                // one thread must not disturb a page in another.
                if ((i + t) % 3 == 0) {
                    // The bad data must fail, so a page that renders here counts as a mismatch.
                    if (renderTemplate("about", bad)) ++mismatches;
                } else {
                    auto page = renderTemplate("about", good);
                    if (!page || *page != expected) ++mismatches;
                }
            }
        });
    }
    // The threads use local variables by reference, so they have to end before the count is read
    // and the function returns.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(TemplateData, TurnsRecordsIntoTemplateValues) {
    // Numbers become text, while an empty string and null become false. A template can therefore
    // use a field as a section to ask whether there is something to show, and an empty message
    // leaves no empty box behind.
    const auto value = templateData(
        Json{{"Text", "x"}, {"Empty", ""}, {"Count", 10}, {"Flag", true}, {"Off", false}, {"None", nullptr},
             {"List", {1, "two"}}, {"Form", {{"Username", "bob"}}}});
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.get("Text")->string_value(), "x");
    EXPECT_TRUE(value.get("Empty")->is_false());
    EXPECT_EQ(value.get("Count")->string_value(), "10");
    EXPECT_TRUE(value.get("Flag")->is_true());
    EXPECT_TRUE(value.get("Off")->is_false());
    EXPECT_TRUE(value.get("None")->is_false());
    // Asserted first, because the next line reads the value as a list. The elements are converted
    // by the same rules, so the number 1 arrives as text.
    ASSERT_TRUE(value.get("List")->is_list());
    EXPECT_EQ(value.get("List")->list_value().at(0).string_value(), "1");
    EXPECT_EQ(value.get("Form")->get("Username")->string_value(), "bob");
}

TEST_F(TemplatesTest, SharedPartialsArePulledInAndAMissingOneStopsLoading) {
    ASSERT_TRUE(loadTemplates());
    // The shipped list pages draw their pager and search bar from the shared blocks.
    const std::string users = render("users", {{"Search", "a&b"}, {"HasNext", true}, {"NextPage", 2}, {"Page", 1}});
    EXPECT_TRUE(contains(users, "class=\"pager\""));
    EXPECT_TRUE(contains(users, "action=\"/users\""));
    EXPECT_TRUE(contains(users, "name=\"search\" value=\"a&amp;b\""));
    const std::string bindings = render("userextensions", {{"UsernameParam", "bob"}, {"HasPrev", true}, {"PrevPage", 1}});
    EXPECT_TRUE(contains(bindings, "action=\"/userextensions\""));
    EXPECT_TRUE(contains(bindings, "name=\"username\" value=\"bob\""));

    // Does nothing if the directory already came with the copied templates.
    fs::create_directories(dir_ / "templates" / "partials");
    // One partial pulls in another, so partials have to be resolved inside partials too, whichever
    // file is read first.
    writeTemplate("partials/shout.html", "<b>{{Name}}</b>{{> whisper}}");
    writeTemplate("partials/whisper.html", "<i>{{Name}}</i>");
    writeTemplate("about.html", "{{#Form}}{{> shout}}{{/Form}}");
    ASSERT_TRUE(loadTemplates());
    // Name exists only inside Form, so both partials must see the data of the section they are
    // used in. Both also escape it.
    EXPECT_TRUE(contains(render("about", {{"Form", {{"Name", "<x>"}}}}), "<b>&lt;x&gt;</b><i>&lt;x&gt;</i>"));

    struct Case {
        std::string file, text, named;
    };
    // The error must name the file holding the fault, so a reference inside a partial is reported
    // for the partial and not for a page using it. The last two fail by their names alone: one has
    // capital letters, and page is the name by which the layout pulls in the page body.
    const std::vector<Case> cases = {
        {"about.html", "{{> nosuch}}", "templates/about.html"},
        {"partials/shout.html", "{{> nosuch}}", "templates/partials/shout.html"},
        {"partials/shout.html", "{{#Name}}", "templates/partials/shout.html"},
        {"partials/Bad_Name.html", "x", "templates/partials/Bad_Name.html"},
        {"partials/page.html", "x", "templates/partials/page.html"},
    };
    for (const Case& c : cases) {
        writeTemplate(c.file, c.text);
        auto loaded = loadTemplates();
        ASSERT_FALSE(loaded) << c.file;
        EXPECT_EQ(loaded.error().exitStatus, 2);
        EXPECT_TRUE(contains(loaded.error().message, c.named)) << loaded.error().message;
        // The badly named partials would make the next load fail as well, so they are deleted.
        // shout.html is rewritten below instead.
        if (c.file.starts_with("partials/") && c.file != "partials/shout.html") fs::remove(dir_ / "templates" / c.file);
        // Both files are reset on each pass, whichever was changed, so the next case starts from a
        // set with a single fault.
        writeTemplate("partials/shout.html", "<b>{{Name}}</b>");
        writeTemplate("about.html", "<p>{{AppName}}</p>");
    }
    // Shows that the restored set loads again and that the earlier failures did not stick.
    EXPECT_TRUE(loadTemplates());
}

TEST_F(TemplatesTest, DeletionProgressPageRendersAloneAndItsFileIsRequired) {
    ASSERT_TRUE(loadTemplates());
    const std::string id = "0123456789abcdef0123456789abcdef";
    auto page = renderTemplate("deleteextension", templateData(Json{{"Number", "1001"}, {"Id", id}}));
    ASSERT_TRUE(page) << page.error().message;
    // The file as it stands, without its opening comment and with the two values in
    // place: no layout around it, no whitespace taken out or added.
    std::ifstream in(fs::path(TANDREL_SOURCE_DIR) / "install" / "templates" / "deleteextension.html");
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Removes everything up to and including the first closing braces, which end the opening
    // comment; the 2 is their length. The page must begin right after them, with no line break
    // between.
    expected.erase(0, expected.find("}}") + 2);
    // Replaces each occurrence and goes on searching behind the inserted value, so a value
    // containing the tag could not keep the loop running.
    auto replaceAll = [&expected](std::string_view tag, std::string_view value) {
        for (auto at = expected.find(tag); at != std::string::npos; at = expected.find(tag, at + value.size()))
            expected.replace(at, tag.size(), value);
    };
    replaceAll("{{Number}}", "1001");
    replaceAll("{{Id}}", id);
    // Guards the preparation: if the file no longer began with its comment, the cut above would
    // end at some other tag and this would show it.
    EXPECT_TRUE(expected.starts_with("<!DOCTYPE html>\n"));
    EXPECT_EQ(*page, expected);
    EXPECT_TRUE(contains(*page, "<title>Deleting 1001…</title>"));
    // The id must appear unchanged inside the script.
    EXPECT_TRUE(contains(*page, "var id = \"" + id + "\";"));

    // This page has no layout and is rendered apart from the others, yet its absence must stop
    // loading in the same way, rather than show up only when an extension is deleted.
    fs::remove(dir_ / "templates" / "deleteextension.html");
    auto loaded = loadTemplates();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().exitStatus, 2);
    EXPECT_TRUE(contains(loaded.error().message, "templates/deleteextension.html")) << loaded.error().message;
}
