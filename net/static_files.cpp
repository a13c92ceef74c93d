// Static file serving for /static/. Every path is resolved, symlinks included, and must
// stay inside the static folder; anything else is answered as missing. The folders that
// hold what clients upload (static/images, static/uploads) are served as images or
// bytes only, never as a page, and sandboxed.
#include "net/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view staticPrefix = "/static/";
constexpr std::string_view staticFolder = "static";
// Below the static folder: files whose bytes came from clients without a login.
constexpr std::string_view uploadFolders[] = {"images", "uploads"};
// What an upload folder's file may be served as; anything else goes as plain bytes.
constexpr std::string_view uploadedImageTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};

// Decided once per request in serveStaticFiles and handed down to serveFile, where Uploads narrows
// the content type to the image list.
enum class Folder { Installed, Uploads };

void notFound(HttpResponse& response) { httpError(response, "404 page not found", 404); }

// The path is escaped again for the Location header, while the query is appended exactly as it
// arrived: "/static/docs" with the query "v=2" goes to "/static/docs/?v=2".
void redirectTo(const HttpRequest& request, HttpResponse& response, const std::string& path) {
    std::string location = pathEscape(path);
    if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
    httpRedirect(response, location, 301);
}

// Compares whole path components, not characters: with the root /srv/static, /srv/static/a.css is
// inside and /srv/static2/a.css is not, which a plain string prefix test would let through. The
// root itself counts as inside. Both paths must already be canonical, since a ".." or a symlink
// left in them would be compared as a mere name.
bool isInside(const fs::path& candidate, const fs::path& root) {
    auto [rootEnd, candidateIt] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    return rootEnd == root.end();
}

struct FileInfo {
    bool directory = false;
    bool regular = false;
    std::uintmax_t size = 0;
    std::time_t modified = 0;
};

// Follows symlinks. Any failure of stat gives an empty result, which the callers treat as missing.
// A socket, a FIFO or a device comes back with both flags false, and serveStaticFiles refuses it.
std::optional<FileInfo> statFile(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<std::uintmax_t>(st.st_size), st.st_mtime};
}

// True when the If-Modified-Since date says the client's copy is current.
bool notModifiedSince(const HttpRequest& request, std::time_t modified) {
    if (request.method != "GET" && request.method != "HEAD") return false;
    // A request that also carries an entity tag condition is not judged by its date. No entity
    // tags are issued here, so such a request gets the full answer.
    if (request.headers.has("If-None-Match")) return false;
    std::string since = request.header("If-Modified-Since");
    if (since.empty() || modified <= 0) return false;
    auto date = parseHttpDate(since);
    // Equal dates count as current: a client that sends back the Last-Modified value it was given
    // gets a 304. A date that does not parse is ignored and the file is sent.
    return date && modified <= *date;
}

// The opposite test: true means the file changed after the client's date, and serveFile answers
// 412. A missing or unreadable date, or a file without a positive modification time, lets the
// request go on.
bool modifiedAfterUnmodifiedSince(const HttpRequest& request, std::time_t modified) {
    std::string since = request.header("If-Unmodified-Since");
    if (since.empty() || modified <= 0) return false;
    auto date = parseHttpDate(since);
    return date && modified > *date;
}

// A 304 carries no body, so whatever describes one is removed. The callers come here only after
// notModifiedSince, which has made sure that the modification time is positive.
void answerNotModified(HttpResponse& response, std::time_t modified) {
    response.status = 304;
    response.headers.remove("Content-Type");
    response.headers.remove("Content-Length");
    response.setHeader("Last-Modified", formatHttpDate(modified));
    response.body.clear();
}

struct ByteRange {
    std::uintmax_t start = 0;
    std::uintmax_t length = 0;
};

// Whole means ignore the header and send everything with 200, Partial means 206 with the range
// filled in, and Unsatisfiable means 416.
enum class RangeOutcome { Whole, Partial, Unsatisfiable };

std::optional<std::uintmax_t> parseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uintmax_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits must fill the whole text. An empty text, a sign, a space or trailing letters
    // fail, and so does a number too large for the type, so nothing wraps round to a small offset.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One byte range of a Range header. Several ranges are answered with the whole file,
// which HTTP allows.
RangeOutcome parseRange(std::string_view header, std::uintmax_t size, ByteRange& range) {
    if (!header.starts_with("bytes=")) return RangeOutcome::Unsatisfiable;
    header.remove_prefix(6);
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    if (header.find(',') != std::string_view::npos) return RangeOutcome::Whole;
    size_t dash = header.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::Unsatisfiable;
    std::string_view first = header.substr(0, dash);
    std::string_view last = header.substr(dash + 1);
    // A range without a first number counts from the end: "bytes=-200" of a 1000-byte file gives
    // start 800 and length 200. A suffix longer than the file is cut to the file's size, so the
    // subtraction cannot go below zero.
    if (first.empty()) {
        auto suffix = parseNumber(last);
        if (!suffix || *suffix == 0 || size == 0) return RangeOutcome::Unsatisfiable;
        std::uintmax_t length = std::min(*suffix, size);
        range = ByteRange{size - length, length};
        return RangeOutcome::Partial;
    }
    auto start = parseNumber(first);
    // This also refuses every start in an empty file, so the size is at least 1 when 1 is
    // subtracted from it below.
    if (!start || *start >= size) return RangeOutcome::Unsatisfiable;
    std::uintmax_t end = size - 1;
    if (!last.empty()) {
        auto lastByte = parseNumber(last);
        if (!lastByte || *lastByte < *start) return RangeOutcome::Unsatisfiable;
        // Both ends are inclusive and a last byte past the end is cut back: "bytes=900-5000" of
        // 1000 bytes ends at 999, which makes a length of 100. Without a last number, "bytes=200-"
        // runs to 999 and has length 800.
        end = std::min(*lastByte, size - 1);
    }
    range = ByteRange{*start, end - *start + 1};
    return RangeOutcome::Partial;
}

// Holds the requested part in memory as one string. False means that the file did not open or the
// stream broke; reaching the end early is a success with fewer bytes.
bool readBytes(const fs::path& path, std::uintmax_t offset, std::uintmax_t length, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    out.resize(length);
    in.read(out.data(), static_cast<std::streamsize>(length));
    // The file may be shorter than asked, as when 512 bytes are read for sniffing from a 40-byte
    // file. Cutting to the count really read keeps padding zeros out of the answer.
    out.resize(static_cast<size_t>(in.gcount()));
    return !in.bad();
}

// Preconditions come first, then the type, then the range, and the bytes are read last. The path
// must already be resolved and checked by the caller, because nothing here tests where it leads.
void serveFile(const HttpRequest& request, HttpResponse& response, const fs::path& path, const FileInfo& info,
               Folder folder) {
    if (modifiedAfterUnmodifiedSince(request, info.modified)) {
        httpError(response, "412 Precondition Failed", 412);
        return;
    }
    if (notModifiedSince(request, info.modified)) {
        answerNotModified(response, info.modified);
        return;
    }
    // The extension decides, and the first 512 bytes are looked at only when it is unknown.
    std::string contentType = contentTypeByExtension(path.filename().string());
    if (contentType.empty()) {
        std::string head;
        if (!readBytes(path, 0, 512, head)) {
            httpError(response, errno == EACCES ? "403 Forbidden" : "404 page not found", errno == EACCES ? 403 : 404);
            return;
        }
        contentType = sniffContentType(head);
    }
    // The comparison is exact, so the entries of uploadedImageTypes must be spelled as the type
    // table spells them. An uploaded "x.html" or "x.svg" leaves as application/octet-stream, while
    // "x.png" keeps image/png whatever its bytes are.
    if (folder == Folder::Uploads &&
        std::find(std::begin(uploadedImageTypes), std::end(uploadedImageTypes), contentType) == std::end(uploadedImageTypes))
        contentType = "application/octet-stream";
    response.setHeader("Accept-Ranges", "bytes");
    if (info.modified > 0) response.setHeader("Last-Modified", formatHttpDate(info.modified));

    ByteRange range{0, info.size};
    std::string rangeHeader = request.header("Range");
    bool useRange = !rangeHeader.empty();
    if (useRange && request.headers.has("If-Range")) {
        // Only a date can match: no entity tags are issued.
        auto date = parseHttpDate(request.header("If-Range"));
        // When the date differs, the file has changed since the client got its first part. Sending
        // the whole file with 200 keeps the client from joining pieces of two versions.
        useRange = date && *date == info.modified;
    }
    int status = 200;
    if (useRange) {
        switch (parseRange(rangeHeader, info.size, range)) {
            case RangeOutcome::Whole: range = ByteRange{0, info.size}; break;
            case RangeOutcome::Partial: status = 206; break;
            case RangeOutcome::Unsatisfiable:
                response.setHeader("Content-Range", "bytes */" + std::to_string(info.size));
                httpError(response, "invalid range: failed to overlap", 416);
                return;
        }
    }
    std::string body;
    if (!readBytes(path, range.start, range.length, body)) {
        httpError(response, errno == EACCES ? "403 Forbidden" : "404 page not found", errno == EACCES ? 403 : 404);
        return;
    }
    // The last position is inclusive and comes from the bytes read, hence the minus one: start 800
    // with 200 bytes gives "bytes 800-999/1000".
    if (status == 206)
        response.setHeader("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                std::to_string(range.start + body.size() - 1) + "/" +
                                                std::to_string(info.size));
    // Type, status and body are set after the last failure exit, so an error answer never carries
    // the file's type.
    response.setHeader("Content-Type", contentType);
    response.status = status;
    response.body = std::move(body);
}

void serveListing(const HttpRequest& request, HttpResponse& response, const fs::path& dir, const FileInfo& info) {
    // A folder's modification time changes when an entry is added, removed or renamed. The listing
    // shows names only, so that time is enough to tell whether the client's copy is current.
    if (notModifiedSince(request, info.modified)) {
        answerNotModified(response, info.modified);
        return;
    }
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms do not throw. A failure while opening or stepping ends the loop with ec
    // set, and the check below then drops the partial list and answers 500.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code typeError;
        // A separate error variable keeps one entry that cannot be examined, such as a dangling
        // link, from ending the loop; it is listed as a plain name. The slash on folders makes
        // their links lead straight to the folder address without a redirect.
        if (it->is_directory(typeError)) name += "/";
        names.push_back(std::move(name));
    }
    if (ec) {
        httpError(response, "Error reading directory", 500);
        return;
    }
    std::sort(names.begin(), names.end());
    std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& name : names) {
        // The name is escaped for the URL first and then, in the attribute, for HTML. The visible
        // text needs only the HTML step.
        std::string href = pathEscape(name);
        // A colon in the first segment would read as a URL scheme.
        if (href.find(':') != std::string::npos && href.find(':') < href.find('/')) href = "./" + href;
        page += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a>\n";
    }
    page += "</pre>\n";
    if (info.modified > 0) response.setHeader("Last-Modified", formatHttpDate(info.modified));
    httpHtml(response, std::move(page));
}

}  // namespace

std::string contentTypeByExtension(std::string_view fileName) {
    // Only the part from the last dot counts: "a.tar.gz" is looked up as ".gz". A name without a
    // dot gets an empty answer.
    size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension;
    // Lower-cased so that "PHOTO.JPG" matches ".jpg". The cast to unsigned char is needed because
    // tolower is undefined for negative values, which bytes above 127 can be where char is signed.
    for (char c : fileName.substr(dot)) extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    static const std::vector<std::pair<std::string_view, std::string_view>> types = {
        {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},    {".xml", "text/xml; charset=utf-8"},
        {".png", "image/png"},                  {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
        {".webp", "image/webp"},                {".avif", "image/avif"},
        {".svg", "image/svg+xml"},              {".ico", "image/x-icon"},
        {".bmp", "image/bmp"},                  {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},          {".woff", "font/woff"},
        {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
        {".otf", "font/otf"},                   {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},                  {".ogg", "audio/ogg"},
        {".mp4", "video/mp4"},                  {".webm", "video/webm"},
        {".zip", "application/zip"},            {".gz", "application/gzip"},
    };
    for (const auto& [ext, type] : types)
        if (ext == extension) return std::string(type);
    return {};
}

// The text of the path is checked first, then symlinks are resolved and the result must lie below
// the root. Only after that is the folder kind chosen and a redirect, file or listing sent. Keep
// this order: the later steps use the resolved path and rely on those checks.
void serveStaticFiles(const HttpRequest& request, HttpResponse& response) {
    // Every answer, files, errors and listings alike, keeps the type it is sent with: a
    // browser must not run an uploaded file it would otherwise sniff as HTML or script.
    response.setHeader("X-Content-Type-Options", "nosniff");
    if (!request.path.starts_with(staticPrefix)) {
        notFound(response);
        return;
    }
    std::string_view rest = std::string_view(request.path).substr(staticPrefix.size());
    // System calls end a path at the first zero byte, so the name opened would be shorter than the
    // name checked.
    if (rest.find('\0') != std::string_view::npos) {
        httpError(response, "invalid URL path", 400);
        return;
    }
    // ".." is refused outright, whether it came plain or percent-encoded.
    for (size_t start = 0; start <= rest.size();) {
        size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        // Whole segments are compared, so "a/../b" is refused while a file called "..a" is
        // allowed. The loop condition includes the end of the text, and the last segment is tested
        // even without a slash after it.
        if (rest.substr(start, slash - start) == "..") {
            httpError(response, "invalid URL path", 400);
            return;
        }
        start = slash + 1;
    }

    std::error_code ec;
    fs::path root = fs::canonical(fs::path(staticFolder), ec);
    if (ec) {
        notFound(response);
        return;
    }
    // relative_path drops leading slashes. Without it, "/static//etc/hosts" would leave the
    // absolute "/etc/hosts", and joining an absolute path replaces the root. canonical needs an
    // existing target, so a missing file ends in the error branch.
    fs::path resolved = fs::canonical(root / fs::path(rest).relative_path(), ec);
    if (ec) {
        if (ec == std::errc::permission_denied) httpError(response, "403 Forbidden", 403);
        else notFound(response);
        return;
    }
    if (!isInside(resolved, root)) {
        notFound(response);
        return;
    }
    auto info = statFile(resolved);
    if (!info) {
        notFound(response);
        return;
    }
    // Even an image that is also a page runs nothing there, and nothing there is a
    // listing or an index page.
    // (Resolved as the request's path was, in case a folder is a link to another one.)
    const auto inUploadFolder = [&](std::string_view name) {
        std::error_code folderError;
        // The weak form is used because an upload folder need not exist yet; canonical would
        // report an error for it.
        const fs::path folder = fs::weakly_canonical(root / name, folderError);
        return !folderError && isInside(resolved, folder);
    };
    const Folder folder = std::any_of(std::begin(uploadFolders), std::end(uploadFolders), inUploadFolder)
                              ? Folder::Uploads
                              : Folder::Installed;
    if (folder == Folder::Uploads) {
        response.setHeader("Content-Security-Policy", "sandbox");
        if (info->directory) {
            notFound(response);
            return;
        }
    }

    // The folder address is the one address of an index page: "/static/docs/index.html" goes to
    // "/static/docs/".
    if (request.path.ends_with("/index.html")) {
        redirectTo(request, response, request.path.substr(0, request.path.size() - std::string_view("index.html").size()));
        return;
    }
    if (info->directory) {
        // Relative links need the slash: from "/static/docs" a browser would resolve "a.css" to
        // "/static/a.css" instead of "/static/docs/a.css".
        if (!request.path.ends_with("/")) {
            redirectTo(request, response, request.path + "/");
            return;
        }
        // The index may itself be a symlink, so it is resolved and tested against the root again.
        // When it is missing, leads outside or is not a regular file, the folder is listed
        // instead.
        fs::path index = fs::canonical(resolved / "index.html", ec);
        if (!ec && isInside(index, root)) {
            if (auto indexInfo = statFile(index); indexInfo && indexInfo->regular) {
                serveFile(request, response, index, *indexInfo, folder);
                return;
            }
        }
        serveListing(request, response, resolved, *info);
        return;
    }
    if (!info->regular) {
        notFound(response);
        return;
    }
    if (request.path.ends_with("/")) {
        std::string withoutSlash = request.path.substr(0, request.path.size() - 1);
        redirectTo(request, response, withoutSlash);
        return;
    }
    serveFile(request, response, resolved, *info, folder);
}
