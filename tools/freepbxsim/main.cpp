// freepbxsim: the demo's stand-in for FreePBX's tools, acting on the PBX simulator's
// configuration directory. One program, chosen by the name it is run under (the demo
// links it as `fwconsole` and `php`):
//
//   fwconsole bulkimport --type=extensions FILE   adds (or replaces) each row's endpoint,
//                                                 auth and aor sections
//   fwconsole reload                              makes pbxsim read its PJSIP files again
//   php HELPER EXT                                removes extension EXT's sections, and
//                                                 answers as the removal helper does
//
// The framework's configuration file (the one the removal helper includes; fwconsole
// finds it through TANDREL_FREEPBX_CONF, else /etc/freepbx.conf) holds two lines:
//   asterisk_conf_dir=DIR        the simulator's configuration directory
//   pbxsim_control=PORT          its control port on 127.0.0.1 (optional)
#include "pkg/addexts/csv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The files FreePBX keeps its extensions in, by section type.
constexpr const char* endpointFile = "pjsip.endpoint.conf";
constexpr const char* authFile = "pjsip.auth.conf";
constexpr const char* aorFile = "pjsip.aor.conf";

struct Setup {
    std::string confDir;
    int controlPort = 0;
};

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeWhole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!(out << text)) return false;
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    return !ec;
}

std::optional<Setup> readSetup(const std::string& path) {
    auto text = readWhole(path);
    if (!text) {
        std::cerr << "cannot read the framework configuration " << path << "\n";
        return std::nullopt;
    }
    Setup setup;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "asterisk_conf_dir") setup.confDir = value;
        else if (key == "pbxsim_control") setup.controlPort = std::atoi(value.c_str());
    }
    if (setup.confDir.empty()) {
        std::cerr << path << " names no asterisk_conf_dir\n";
        return std::nullopt;
    }
    return setup;
}

// The text of a file without section [name] (its header up to the next header).
std::string withoutSection(const std::string& text, const std::string& name, bool& found) {
    std::istringstream lines(text);
    std::string kept;
    bool skipping = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[")) {
            skipping = line.starts_with("[" + name + "]");
            found = found || skipping;
        }
        if (!skipping) kept += line + "\n";
    }
    return kept;
}

// Removes the extension's sections from the three files; whether any existed.
bool removeExtension(const Setup& setup, const std::string& number) {
    bool found = false;
    for (const char* file : {endpointFile, authFile, aorFile}) {
        const std::string path = setup.confDir + "/" + file;
        auto text = readWhole(path);
        if (!text) continue;
        bool here = false;
        std::string kept = withoutSection(*text, number, here);
        if (here && !writeWhole(path, kept)) std::cerr << "cannot write " << path << "\n";
        found = found || here;
    }
    return found;
}

bool appendTo(const Setup& setup, const char* file, const std::string& section) {
    const std::string path = setup.confDir + "/" + file;
    std::string text = readWhole(path).value_or("");
    if (!text.empty() && !text.ends_with("\n\n")) text += text.ends_with("\n") ? "\n" : "\n\n";
    return writeWhole(path, text + section);
}

// Section and option values are written into the PBX's files: nothing may start a new
// line or section there.
bool safeValue(const std::string& value) {
    return value.find_first_of("\r\n[]") == std::string::npos;
}

int bulkImport(const Setup& setup, const std::string& csvPath) {
    auto text = readWhole(csvPath);
    if (!text) {
        std::cerr << "cannot read " << csvPath << "\n";
        return 1;
    }
    addexts::CsvReader reader(*text);
    auto header = reader.next();
    if (!header || !*header) {
        std::cerr << "no header row in " << csvPath << "\n";
        return 1;
    }
    int imported = 0;
    while (true) {
        auto row = reader.next();
        if (!row) {
            std::cerr << row.error().message << "\n";
            return 1;
        }
        if (!*row) break;
        std::map<std::string, std::string> cell;
        for (size_t i = 0; i < (*header)->size() && i < (*row)->size(); ++i) cell[(**header)[i]] = (**row)[i];
        const std::string number = cell["extension"];
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
            std::cerr << "not an extension number: " << number << "\n";
            return 1;
        }
        for (const auto& [column, value] : cell)
            if (!safeValue(value)) {
                std::cerr << "extension " << number << ": " << column << " holds a line break or a bracket\n";
                return 1;
            }
        removeExtension(setup, number);
        std::string endpoint = "[" + number + "]\ntype=endpoint\naors=" + number + "\nauth=" + number +
                               "\ncontext=from-internal\ncallerid=" + cell["name"] + " <" + number + ">\n";
        for (const char* option : {"transport", "media_encryption", "direct_media", "webrtc"})
            if (!cell[option].empty()) endpoint += std::string(option) + "=" + cell[option] + "\n";
        endpoint += "disallow=all\nallow=opus,ulaw,alaw\n";
        std::string auth = "[" + number + "]\ntype=auth\nauth_type=userpass\npassword=" + cell["secret"] +
                           "\nusername=" + number + "\n";
        std::string aor = "[" + number + "]\ntype=aor\nmax_contacts=" +
                          (cell["max_contacts"].empty() ? "5" : cell["max_contacts"]) + "\nqualify_frequency=60\n";
        if (!appendTo(setup, endpointFile, endpoint) || !appendTo(setup, authFile, auth) ||
            !appendTo(setup, aorFile, aor)) {
            std::cerr << "cannot write the PJSIP files in " << setup.confDir << "\n";
            return 1;
        }
        ++imported;
    }
    std::cout << "Imported " << imported << " extensions\n";
    return 0;
}

// Asks pbxsim to read its PJSIP files again, as `fwconsole reload` makes the PBX do.
int reload(const Setup& setup) {
    if (setup.controlPort > 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(setup.controlPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::cerr << "the PBX simulator does not answer on port " << setup.controlPort << "\n";
            if (fd >= 0) ::close(fd);
            return 1;
        }
        const std::string request = "{\"cmd\":\"reload\"}\n";
        bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        char answer[256];
        ssize_t n = sent ? ::recv(fd, answer, sizeof answer, 0) : -1;
        ::close(fd);
        if (n <= 0) {
            std::cerr << "the PBX simulator did not confirm the reload\n";
            return 1;
        }
    }
    std::cout << "Reload complete\n";
    return 0;
}

// The configuration file the removal helper includes: the path of its require_once.
std::optional<std::string> includedConf(const std::string& helperPath) {
    auto text = readWhole(helperPath);
    if (!text) return std::nullopt;
    const std::string marker = "require_once '";
    auto at = text->find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::string path;
    for (size_t i = at + marker.size(); i < text->size(); ++i) {
        char c = (*text)[i];
        if (c == '\\' && i + 1 < text->size()) c = (*text)[++i];
        else if (c == '\'') return path;
        path += c;
    }
    return std::nullopt;
}

int php(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "Usage: extdel.php <ext>\n";
        return 2;
    }
    auto conf = includedConf(argv[1]);
    if (!conf) {
        std::cerr << "cannot find the framework configuration in " << argv[1] << "\n";
        return 1;
    }
    auto setup = readSetup(*conf);
    if (!setup) return 1;
    std::cout << (removeExtension(*setup, argv[2]) ? "OK: device+user deleted\n" : "NF: not found\n");
    return 0;
}

int fwconsole(int argc, char** argv) {
    const char* named = std::getenv("TANDREL_FREEPBX_CONF");
    auto setup = readSetup(named && *named ? named : "/etc/freepbx.conf");
    if (!setup) return 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "bulkimport" && args[1] == "--type=extensions") return bulkImport(*setup, args[2]);
    if (args.size() == 1 && args[0] == "reload") return reload(*setup);
    std::cerr << "usage: fwconsole bulkimport --type=extensions FILE | fwconsole reload\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = fs::path(argv[0]).filename().string();
    if (name.starts_with("php")) return php(argc, argv);
    if (name.starts_with("fwconsole")) return fwconsole(argc, argv);
    std::cerr << "freepbxsim: run it as fwconsole or php (a link of that name)\n";
    return 2;
}
