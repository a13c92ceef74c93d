// Readers of the PBX's PJSIP authentication and endpoint files, the two tables
// they fill and the JSON snapshots of those tables.
//
// A reader parses its whole file before touching a table, so a file that cannot
// be read leaves the tables exactly as they were; what a reload found is applied
// in one step under the exclusive state lock.
#include "pbxconf/pjsip.h"

#include "core/config_keys.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "pbxconf/conf_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Both guarded by the state lock.
ExtensionsAuthTable extensions_auth;
EndpointsTable endpoints;

// Each snapshot is copied and written under its own lock (taken before the state
// lock), so two reloads at once cannot leave an older copy in the file.
std::mutex extensionsAuthSnapshotMutex;
std::mutex endpointsSnapshotMutex;

// The custom files are written back by the PBX through AMI: blanks around values,
// and template sections the service must not take for accounts.
enum class FileStyle { plain, custom };

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failed close (a lost write) can be reported.
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::string confFilePath(const char* fileName) {
    return (std::filesystem::path(configValue(configkey::asteriskConfPath)) / fileName).string();
}

// The whole file as lines without their line ends (a CR before the LF is dropped).
Result<std::vector<std::string>> readConfigLines(const std::string& path) {
    std::vector<std::string> lines;
    auto read = forEachConfLine(path, [&](std::string& line) {
        lines.push_back(std::move(line));
        return true;
    });
    if (!read) return std::unexpected(read.error());
    return lines;
}

std::string trimBlanks(std::string_view line) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return std::string(line);
}

bool contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

// The PBX writes "name = value"; only the first such equals sign is closed up.
void closeUpFirstEquals(std::string& line) {
    size_t at = line.find(" = ");
    if (at != std::string::npos) line.replace(at, 3, "=");
}

std::string withoutFirst(std::string line, std::string_view text) {
    line.erase(line.find(text), text.size());
    return line;
}

// Lines as the reader examines them: trimmed and without empty ones for the
// custom files, and with the first " = " closed up in every case.
std::vector<std::string> examinedLines(std::vector<std::string> lines, FileStyle style) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::string& line : lines) {
        if (style == FileStyle::custom) {
            line = trimBlanks(line);
            if (line.empty()) continue;
        }
        closeUpFirstEquals(line);
        out.push_back(std::move(line));
    }
    return out;
}

bool isTemplateHeader(const std::string& line, FileStyle style) {
    return style == FileStyle::custom && contains(line, "(!)");
}

// (user name, password) pairs in file order. A pair is completed by whichever
// lines come next, even from the following section, as the PBX files have always
// been read this way.
std::vector<std::pair<std::string, std::string>> parseAuth(const std::vector<std::string>& lines,
                                                           FileStyle style) {
    std::vector<std::pair<std::string, std::string>> pairs;
    bool inSection = false;
    std::string user;
    std::string password;
    for (const std::string& line : lines) {
        if (isTemplateHeader(line, style)) {
            inSection = false;
            continue;
        }
        if (!inSection) {
            if (contains(line, "[")) inSection = true;
            continue;
        }
        if (contains(line, "password=")) password = withoutFirst(line, "password=");
        else if (contains(line, "username=")) user = withoutFirst(line, "username=");
        if (!user.empty() && !password.empty()) {
            pairs.emplace_back(std::move(user), std::move(password));
            user.clear();
            password.clear();
            inSection = false;
        }
    }
    return pairs;
}

// The text between the first "[" and the last "]" after it, as the header
// pattern \[(.*)\] captures it: [1001](quillon-endpoints) names 1001.
std::optional<std::string> headerName(const std::string& line) {
    size_t open = line.find('[');
    if (open == std::string::npos) return std::nullopt;
    size_t close = line.rfind(']');
    if (close == std::string::npos || close < open) return std::nullopt;
    return line.substr(open + 1, close - open - 1);
}

// The sections of one file; a header seen again starts its section afresh.
EndpointsTable parseEndpoints(const std::vector<std::string>& lines, FileStyle style) {
    EndpointsTable sections;
    std::optional<std::string> current;
    for (const std::string& line : lines) {
        if (isTemplateHeader(line, style)) {
            current.reset();
            continue;
        }
        if (auto name = headerName(line)) {
            sections[*name] = EndpointOptions{};
            current = std::move(*name);
            continue;
        }
        if (!current || current->empty()) continue;
        // The name runs to the last "=", so set_var=A=B sets "set_var=A" to "B".
        size_t equals = line.rfind('=');
        if (equals == std::string::npos) continue;
        sections[*current][line.substr(0, equals)] = line.substr(equals + 1);
    }
    return sections;
}

Result<std::vector<std::string>> readExaminedLines(std::string_view reader, const std::string& path,
                                                   FileStyle style) {
    Log(DEBUG, reader, "reading", path);
    auto lines = readConfigLines(path);
    if (!lines) {
        logRed(std::string(reader) + ": " + lines.error().message);
        return std::unexpected(lines.error());
    }
    return examinedLines(std::move(*lines), style);
}

// One of the two kinds of file: how its lines become entries, the table they go to
// and the snapshot written after.
template <class Table, class Entries>
struct PjsipFileKind {
    Entries (*parse)(const std::vector<std::string>&, FileStyle);
    Table* table;
    const char* entriesName;  // for the trace: "SIP passwords", "endpoint sections"
    Result<> (*writeSnapshot)();
};

// Reads and parses the whole file, then applies its entries in one step.
template <class Table, class Entries>
Result<> loadPjsipFile(std::string_view reader, const char* fileName, FileStyle style,
                       const PjsipFileKind<Table, Entries>& kind) {
    std::string path = confFilePath(fileName);
    auto lines = readExaminedLines(reader, path, style);
    if (!lines) return std::unexpected(lines.error());
    auto entries = kind.parse(*lines, style);
    {
        auto lock = lockStateExclusive();
        for (auto& [key, value] : entries) (*kind.table)[key] = std::move(value);
    }
    Log(DEBUG, reader, "stored", entries.size(), kind.entriesName, "from", path);
    (void)kind.writeSnapshot();
    return {};
}

const PjsipFileKind<ExtensionsAuthTable, std::vector<std::pair<std::string, std::string>>> authFiles{
    parseAuth, &extensions_auth, "SIP passwords", writeFileExtensionsAuth};
const PjsipFileKind<EndpointsTable, EndpointsTable> endpointFiles{parseEndpoints, &endpoints, "endpoint sections",
                                                                  writeFileEndpoints};

// Writes the whole text with exactly `mode`, also when the file was already there
// with a wider one; the mode is set before any byte is written.
Result<> writeSnapshotText(std::string_view writer, const char* fileName, const std::string& text, mode_t mode) {
    auto failed = [&](std::string_view step) {
        std::string message = std::string(step) + " " + fileName + ": " + errnoText(errno);
        logRed(std::string(writer) + ": " + message);
        return fail(message);
    };
    FileDescriptor file(::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (file.get() < 0) return failed("open");
    if (::fchmod(file.get(), mode) != 0) return failed("chmod");
    if (auto written = writeAll(file.get(), text, fileName); !written) {
        logRed(std::string(writer) + ": " + written.error().message);
        return written;
    }
    if (file.close() != 0) return failed("close");
    Log(DEBUG, writer, "wrote", fileName);
    return {};
}

// Copies the table and writes it under the snapshot's own lock (see above).
template <class Table>
Result<> writeTableSnapshot(std::mutex& order, const Table& table, std::string_view writer, const char* fileName,
                            mode_t mode) {
    std::lock_guard ordered(order);
    std::string text;
    {
        auto lock = lockStateShared();
        text = encodeJson(Json(table));
    }
    return writeSnapshotText(writer, fileName, text, mode);
}

}  // namespace

std::optional<std::string> findExtensionAuth(const std::string& user) {
    auto lock = lockStateShared();
    auto it = extensions_auth.find(user);
    if (it == extensions_auth.end()) return std::nullopt;
    return it->second;
}

std::optional<EndpointOptions> findEndpoint(const std::string& name) {
    auto lock = lockStateShared();
    auto it = endpoints.find(name);
    if (it == endpoints.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> findEndpointOption(const std::string& name, const std::string& option) {
    auto lock = lockStateShared();
    auto section = endpoints.find(name);
    if (section == endpoints.end()) return std::nullopt;
    auto it = section->second.find(option);
    if (it == section->second.end()) return std::nullopt;
    return it->second;
}

ExtensionsAuthTable allExtensionsAuth() {
    auto lock = lockStateShared();
    return extensions_auth;
}

EndpointsTable allEndpoints() {
    auto lock = lockStateShared();
    return endpoints;
}

Result<> loadExtensionsAuth() {
    return loadPjsipFile("loadExtensionsAuth", "pjsip.auth.conf", FileStyle::plain, authFiles);
}

Result<> loadCustomExtensionsAuth() {
    return loadPjsipFile("loadCustomExtensionsAuth", "pjsip.auth_custom.conf", FileStyle::custom, authFiles);
}

Result<> loadEndpoints() {
    return loadPjsipFile("loadEndpoints", "pjsip.endpoint.conf", FileStyle::plain, endpointFiles);
}

Result<> loadCustomEndpoints() {
    return loadPjsipFile("loadCustomEndpoints", "pjsip.endpoint_custom.conf", FileStyle::custom, endpointFiles);
}

Result<> writeFileExtensionsAuth() {
    return writeTableSnapshot(extensionsAuthSnapshotMutex, extensions_auth, "writeFileExtensionsAuth",
                              extensionsAuthSnapshotFile, 0600);
}

Result<> writeFileEndpoints() {
    return writeTableSnapshot(endpointsSnapshotMutex, endpoints, "writeFileEndpoints", endpointsSnapshotFile, 0644);
}

void resetPjsipTables() {
    auto lock = lockStateExclusive();
    extensions_auth.clear();
    endpoints.clear();
}
