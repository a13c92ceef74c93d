// The image routes against the real binary: accepted and refused uploads, names that
// cannot leave their folder, pictures served back only as images, and the logo.
#include "tests/console/console_fixture.h"
#include "tests/support/cloudsim.h"
#include "tests/support/https_client.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace {

const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";
const std::string jpeg = "\xff\xd8\xff\xe0\0\x10JFIF-pixels";
const std::string gif = "GIF89a-pixels";
const std::string html = "<html><script>alert(1)</script></html>";
using console_test::FormPart;
using console_test::multipartBody;
using console_test::multipartBoundary;

class UploadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.writeUsableConfig(R"(,"admin_username":"boss","admin_password":"pw-123")");
        TandrelOptions options;
        options.cloudUrl = cloud.baseUrl();
        server = std::make_unique<TandrelServer>(home, options);
        ASSERT_TRUE(server->waitUntilServing()) << server->process().stderrText();
    }
    HttpsResult post(const std::string& target, const std::string& body) {
        return httpsRequest("localhost", server->port(), "POST", target,
                            {{"Content-Type", "multipart/form-data; boundary=" + multipartBoundary}}, body);
    }
    HttpsResult get(const std::string& target) { return httpsRequest("localhost", server->port(), "GET", target); }
    std::vector<std::string> scratchFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.home() + "/temp-images"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string picture(const std::string& name) const { return home.readFile(home.home() + "/static/images/" + name); }

    CloudSim cloud;
    TestHome home;
    std::unique_ptr<TandrelServer> server;
};

}  // namespace

TEST_F(UploadsTest, UploadKeepsOnlyPngAndJpegJudgedByTheirBytes) {
    struct Case {
        std::string contentType, content, reply, suffix;
    };
    const std::vector<Case> cases = {
        {"image/png", png, "Successfully Uploaded File\n", ".png"},
        {"image/jpeg", jpeg, "Successfully Uploaded File\n", ".jpeg"},
        {"image/jpg", jpeg, "Successfully Uploaded File\n", ".jpg"},
        {"application/octet-stream", png, "Upload failed. Invalid.\n", ""},
        {"image/png", html, "Upload failed. Invalid.\n", ""},  // the bytes are no image
        {"image/png", gif, "Upload failed. Invalid.\n", ""},   // an image, but not one kept
        {"image/svg+xml", "<svg onload=alert(1)/>", "Upload failed. Invalid.\n", ""},
    };
    size_t stored = 0;
    for (const Case& c : cases) {
        auto reply = post("/upload", multipartBody({{"file", c.content, "a.png", c.contentType}}));
        EXPECT_EQ(reply.status, 200) << c.contentType;
        EXPECT_EQ(reply.body, c.reply) << c.contentType;
        EXPECT_EQ(reply.header("access-control-allow-origin"), "");
        if (c.suffix.empty()) {
            EXPECT_EQ(scratchFiles().size(), stored);
            continue;
        }
        auto files = scratchFiles();
        ASSERT_EQ(files.size(), ++stored);
        bool found = false;
        for (const auto& name : files) {
            if (!std::regex_match(name, std::regex("upload-[0-9a-f]{32}\\" + c.suffix))) continue;
            found = home.readFile(home.home() + "/temp-images/" + name) == c.content;
            if (found) break;
        }
        EXPECT_TRUE(found) << c.suffix;
    }

    // No file part, a body cut short, a body over the limit.
    auto none = post("/upload", multipartBody({{"other", "x"}}));
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "");
    std::string whole = multipartBody({{"file", png, "a.png", "image/png"}});
    auto cut = post("/upload", whole.substr(0, whole.size() / 2));
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.body, "multipart: NextPart: EOF\n");
    auto huge = httpsPostHeaderOnly("localhost", server->port(), "/upload", "multipart/form-data; boundary=" + multipartBoundary,
                                    11 * 1024 * 1024);
    EXPECT_EQ(huge.status, 413) << huge.error;
    EXPECT_EQ(scratchFiles().size(), stored);
}

TEST_F(UploadsTest, ExtensionPicturesStayInTheirFolderAndAreServedAsImages) {
    // Accepted through the name's suffix; the stored suffix is the image's own.
    auto byName = post("/uploadextensionavatar",
                       multipartBody({{"exten_num", "201"}, {"file", png, "Me.PNG", "application/octet-stream"}}));
    EXPECT_EQ(byName.status, 200);
    EXPECT_EQ(byName.body, "Successfully Uploaded File\n");
    EXPECT_EQ(picture("exten-201.png"), png);
    auto served = get("/static/images/exten-201.png");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("content-type"), "image/png");
    EXPECT_EQ(served.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(served.body, png);

    // Accepted through the type; a name without suffix still gives the image's.
    auto byType = post("/uploadextensionavatar",
                       multipartBody({{"exten_num", "202"}, {"file", jpeg, "photo", "image/jpeg"}}));
    EXPECT_EQ(byType.body, "Successfully Uploaded File\n");
    EXPECT_EQ(picture("exten-202.jpg"), jpeg);
    EXPECT_EQ(get("/static/images/exten-202.jpg").header("content-type"), "image/jpeg");

    // A path in the file name is cut to its last part.
    auto pathName = post("/uploadextensionavatar",
                         multipartBody({{"exten_num", "203"}, {"file", png, "../../evil.png", "image/png"}}));
    EXPECT_EQ(pathName.body, "Successfully Uploaded File\n");
    EXPECT_EQ(picture("exten-203.png"), png);
    EXPECT_FALSE(fs::exists(home.root() + "/evil.png"));
    EXPECT_FALSE(fs::exists(home.home() + "/evil.png"));

    // A newer picture replaces the older one of the same name.
    const std::string newer = png + "-newer";
    post("/uploadextensionavatar", multipartBody({{"exten_num", "201"}, {"file", newer, "x.jpg", "image/jpeg"}}));
    EXPECT_EQ(picture("exten-201.png"), newer);

    const auto before = fs::directory_iterator(home.home() + "/static/images");
    const size_t pictures = static_cast<size_t>(std::distance(before, fs::directory_iterator()));
    const size_t scratch = scratchFiles().size();
    struct Refused {
        std::vector<FormPart> parts;
        const char* why;
    };
    const std::vector<Refused> refused = {
        {{{"file", png, "a.png", "image/png"}}, "no exten_num"},
        {{{"exten_num", ""}, {"file", png, "a.png", "image/png"}}, "empty exten_num"},
        {{{"exten_num", "../../204"}, {"file", png, "a.png", "image/png"}}, "slash"},
        {{{"exten_num", "..\\204"}, {"file", png, "a.png", "image/png"}}, "backslash"},
        {{{"exten_num", "204"}}, "no file"},
        {{{"exten_num", "20a"}, {"file", png, "a.png", "image/png"}}, "no extension number"},
        {{{"exten_num", "204"}, {"file", html, "a.png", "image/png"}}, "no image bytes"},
        {{{"exten_num", "204"}, {"file", gif, "a.gif", "image/gif"}}, "not an allowed type"},
        {{{"exten_num", "204"}, {"file", png, "a.txt", "text/plain"}}, "claimed by neither type nor name"},
    };
    for (const Refused& r : refused) {
        auto reply = post("/uploadextensionavatar", multipartBody(r.parts));
        EXPECT_EQ(reply.status, 200) << r.why;
        EXPECT_EQ(reply.body, "") << r.why;
    }
    auto after = fs::directory_iterator(home.home() + "/static/images");
    EXPECT_EQ(static_cast<size_t>(std::distance(after, fs::directory_iterator())), pictures);
    EXPECT_EQ(scratchFiles().size(), scratch);
    EXPECT_FALSE(fs::exists(home.home() + "/static/204"));
    EXPECT_FALSE(fs::exists(home.home() + "/204"));
}

TEST_F(UploadsTest, TheLogoIsServedOnlyWhenItIsAnImage) {
    auto missing = get("/logo");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.header("content-type"), "image/png");
    EXPECT_EQ(missing.header("access-control-allow-origin"), "*");
    EXPECT_EQ(missing.body, "");

    home.writeFile(home.home() + "/logo.png", jpeg);  // whatever its type, it goes as image/png
    auto logo = get("/logo");
    EXPECT_EQ(logo.header("content-type"), "image/png");
    EXPECT_EQ(logo.body, jpeg);

    // A name pointing at a file that is no image gives nothing: /logo needs no login.
    home.writeFile(home.home() + "/logo.png", R"({"admin_password":"secret"})");
    auto notImage = get("/logo");
    EXPECT_EQ(notImage.status, 200);
    EXPECT_EQ(notImage.body, "");
}

// The edit page's picture form comes back to the page, which shows the picture; a
// refused image says why. Errors of console pages reach a browser inside the console's
// frame with a link back, and stay plain text for other callers.
TEST_F(UploadsTest, TheConsolesPictureFormReturnsToTheExtensionsPage) {
    const console_test::ConsoleSession session = console_test::consoleLogin(static_cast<unsigned short>(server->port()));
    const std::string cookie = session.cookie;
    ASSERT_FALSE(cookie.empty());
    auto upload = [&](const std::string& bytes) {
        return httpsRequest("localhost", server->port(), "POST", "/uploadextensionavatar",
                            {{"Content-Type", "multipart/form-data; boundary=" + multipartBoundary},
                             {"Accept", "text/html"}, {"Cookie", cookie}},
                            multipartBody({{"exten_num", "201"}, {"back", "editextension"},
                                           {"form_token", session.formToken}, {"file", bytes, "Me.PNG", "image/png"}}));
    };
    auto saved = upload(png);
    EXPECT_EQ(saved.status, 303);
    EXPECT_EQ(saved.header("location"), "/editextension?number=201");
    EXPECT_TRUE(console_test::contains(saved.header("set-cookie"), "flash="));
    EXPECT_EQ(picture("exten-201.png"), png);
    auto page = httpsRequest("localhost", server->port(), "GET", "/editextension?number=201", {{"Cookie", cookie}});
    EXPECT_TRUE(console_test::contains(page.body, "src=\"/static/images/exten-201.png?v=")) << page.body;

    auto refused = upload(html);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.header("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(console_test::contains(refused.body, "The picture was not saved: choose a PNG or JPEG image."));
    EXPECT_TRUE(console_test::contains(refused.body, "href=\"/extensions\">← Back to extensions</a>"));

    struct Case {
        std::string target, accept, contentType, back;
        int status;
    };
    const Case cases[] = {
        {"/deleteextension?number=12a", "text/html,application/xhtml+xml", "text/html; charset=utf-8", "/extensions", 405},
        {"/deleteextension?number=12a", "", "text/plain; charset=utf-8", "", 405},
        {"/edituserextension?username=%3Cb%3E&extension=1", "text/html", "text/html; charset=utf-8", "/userextensions",
         404},
        {"/edituser?username=nobody", "text/html", "text/html; charset=utf-8", "/users", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.accept);
        console_test::Headers headers = {{"Cookie", cookie}};
        if (!c.accept.empty()) headers.emplace_back("Accept", c.accept);
        auto reply = httpsRequest("localhost", server->port(), "GET", c.target, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), c.contentType);
        if (c.back.empty()) EXPECT_EQ(reply.body, "Method not allowed\n");
        else EXPECT_TRUE(console_test::contains(reply.body, "<a class=\"btn primary\" href=\"" + c.back + "\">"));
    }
}

// The stored-script attack: a PNG that is also an HTML page, sent with a "number" that
// names a page and a file name without a suffix, so that /static/ would serve it as
// text/html on the console's origin. Neither that nor any file in the upload folders,
// whatever its name, is ever served as something a browser runs.
TEST_F(UploadsTest, AnUploadedPolyglotIsNeverServedAsAPage) {
    const std::string polyglot = png + "<html><script>fetch('/users')</script></html>";
    struct Attempt {
        std::string exten, fileName;
    };
    for (const Attempt& a : std::vector<Attempt>{{"x.html", "pic"}, {"1.html", "pic"}, {"x", "pic"}, {"201;x", "a.png"},
                                                  {"201.svg", "pic"}}) {
        SCOPED_TRACE(a.exten);
        auto reply = post("/uploadextensionavatar",
                          multipartBody({{"exten_num", a.exten}, {"file", polyglot, a.fileName, "image/png"}}));
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(get("/static/images/exten-" + a.exten).status, 404);
    }
    EXPECT_FALSE(fs::exists(home.home() + "/static/images/exten-x.html"));

    // A valid number: the suffix follows the bytes, not the name that came with them.
    for (const Attempt& a : std::vector<Attempt>{{"301", "a.html"}, {"302", "pic"}, {"303", "a.PNG"}}) {
        SCOPED_TRACE(a.fileName);
        auto reply = post("/uploadextensionavatar",
                          multipartBody({{"exten_num", a.exten}, {"file", polyglot, a.fileName, "image/png"}}));
        EXPECT_EQ(reply.body, "Successfully Uploaded File\n");
        EXPECT_EQ(picture("exten-" + a.exten + ".png"), polyglot);
    }

    // Files in the upload folders however they got there (an older version stored
    // names like these): never HTML, always sandboxed.
    home.writeFile(home.home() + "/static/images/exten-old.html", polyglot);
    home.writeFile(home.home() + "/static/uploads/bob_1.html", html);
    home.writeFile(home.home() + "/static/uploads/bob_2.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>");
    home.writeFile(home.home() + "/static/uploads/bob_3", html);
    home.writeFile(home.home() + "/static/console.css", "body{}");
    struct Served {
        std::string path;
        int status;
        std::string type;  // empty: anything but HTML
    };
    const std::vector<Served> served = {
        {"/static/images/exten-301.png", 200, "image/png"},
        {"/static/images/exten-old.html", 200, "application/octet-stream"},
        {"/static/uploads/bob_1.html", 200, "application/octet-stream"},
        {"/static/uploads/bob_2.svg", 200, "application/octet-stream"},
        {"/static/uploads/bob_3", 200, "application/octet-stream"},
        {"/static/./images/exten-old.html", 200, "application/octet-stream"},
        {"/static/images/", 404, ""},  // a listing is a page too
        {"/static/uploads/", 404, ""},
    };
    for (const Served& s : served) {
        SCOPED_TRACE(s.path);
        auto reply = get(s.path);
        EXPECT_EQ(reply.status, s.status);
        if (!s.type.empty()) EXPECT_EQ(reply.header("content-type"), s.type);
        EXPECT_EQ(reply.header("content-type").find("html"), std::string::npos);
        EXPECT_EQ(reply.header("content-security-policy"), "sandbox");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }
    // The console's own static files are served as they always were.
    auto css = get("/static/console.css");
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(css.header("content-security-policy"), "");
}

// Unauthenticated disk filling: /upload keeps what it is sent, so the scratch folder
// keeps to its bounds of size, count and age, dropping the oldest files first.
TEST_F(UploadsTest, TheScratchFolderStaysWithinItsBounds) {
    const std::string scratch = home.home() + "/temp-images/";
    const auto now = fs::file_time_type::clock::now();
    // What earlier floods left: 300 MiB of (sparse) files, a thousand small ones after
    // them, and one a day old.
    for (int i = 0; i < 6; ++i) {
        const std::string name = scratch + "upload-flood" + std::to_string(i) + ".png";
        home.writeFile(name, png);
        fs::resize_file(name, 50u << 20);
        fs::last_write_time(name, now - std::chrono::minutes(60 - i));
    }
    for (int i = 0; i < 1000; ++i) {
        const std::string name = scratch + "upload-small" + std::to_string(i) + ".png";
        home.writeFile(name, png);
        fs::last_write_time(name, now - std::chrono::minutes(50) + std::chrono::milliseconds(i));
    }
    home.writeFile(scratch + "upload-stale.png", png);
    fs::last_write_time(scratch + "upload-stale.png", now - std::chrono::hours(25));

    auto folderBytes = [&] {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::directory_iterator(scratch)) total += entry.file_size();
        return total;
    };
    // The attack itself goes on: every upload is kept, the oldest files make room.
    for (int i = 0; i < 20; ++i) {
        auto reply = post("/upload", multipartBody({{"file", png, "a.png", "image/png"}}));
        ASSERT_EQ(reply.body, "Successfully Uploaded File\n") << i;
        EXPECT_LE(folderBytes(), 256u << 20) << i;
        EXPECT_LE(scratchFiles().size(), 1000u) << i;
    }
    EXPECT_FALSE(fs::exists(scratch + "upload-stale.png"));  // too old
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(fs::exists(scratch + "upload-flood" + std::to_string(i) + ".png")) << i;
    EXPECT_FALSE(fs::exists(scratch + "upload-small13.png"));
    EXPECT_TRUE(fs::exists(scratch + "upload-small999.png"));  // the newest stay
    size_t uploads = 0;
    for (const std::string& name : scratchFiles())
        if (std::regex_match(name, std::regex("upload-[0-9a-f]{32}\\.png"))) ++uploads;
    EXPECT_EQ(uploads, 20u);
}
