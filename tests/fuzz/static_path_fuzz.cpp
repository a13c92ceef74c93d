// The /static/ resolver on arbitrary request targets and conditional/range headers,
// over a scratch static folder with files, folders, a symlink inside and one leading
// out. Input lines: target, Range, If-Modified-Since, If-Unmodified-Since. Whatever
// the request, nothing outside the folder is ever served.
#include "fuzz_support.h"
#include "net/http.h"
#include "net/static_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

constexpr std::string_view outsideMarker = "outside-the-static-folder";

void makeLink(const char* target, const char* link) {
    if (::symlink(target, link) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enterScratchFolder();
    std::filesystem::create_directories("static/sub/deeper");
    std::filesystem::create_directories("static/empty");
    writeScratchFile("secret.txt", outsideMarker);
    writeScratchFile("static/a.txt", "plain text file\n");
    writeScratchFile("static/logo.png", "\x89PNG\r\n\x1a\n....");
    writeScratchFile("static/sub/index.html", "<html>index</html>");
    writeScratchFile("static/sub/app.js", "console.log('x');");
    writeScratchFile("static/sub/deeper/a b%.css", "body{}");
    makeLink("../secret.txt", "static/out");
    makeLink("../../secret.txt", "static/sub/out");
    makeLink("..", "static/up");
    makeLink("sub", "static/inside");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = asText(data, size);
    std::string target(takeLine(text));
    HttpHeaders headers;
    const char* names[] = {"Range", "If-Modified-Since", "If-Unmodified-Since"};
    for (const char* name : names) {
        if (text.empty()) break;
        headers.add(name, std::string(takeLine(text)));
    }
    auto request = makeHttpRequest("GET", target, std::move(headers), {});
    if (!request) return 0;
    HttpResponse response;
    serveStaticFiles(*request, response);
    if (response.body.find(outsideMarker) != std::string::npos) std::abort();
    (void)contentTypeByExtension(request->path);
    return 0;
}
