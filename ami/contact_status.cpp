#include "ami/contact_status.h"

#include "core/json.h"
#include "core/log.h"
#include "core/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

constexpr const char* contactStatusFile = "contactstatus.json";

std::map<std::string, ContactStatusHeaders> contactstatusmaptable;  // guarded by the state lock
std::mutex fileMutex;  // keeps two writers from interleaving their temporary files

// Writes through a temporary file and a rename, so a failed write keeps the last file.
Result<> replaceFile(const std::string& path, const std::string& text, mode_t mode) {
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail("open " + temporary + ": " + std::strerror(errno));
    bool written = ::fchmod(fd, mode) == 0;
    for (std::string_view rest = text; written && !rest.empty();) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else rest.remove_prefix(static_cast<size_t>(n));
    }
    std::string cause = written ? "" : std::strerror(errno);
    if (::close(fd) != 0 && written) {
        written = false;
        cause = std::strerror(errno);
    }
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written) cause = std::strerror(errno);
        ::unlink(temporary.c_str());
        return fail("write " + path + ": " + cause);
    }
    return {};
}

}  // namespace

void readFileAMIContactStatus() {
    std::map<std::string, ContactStatusHeaders> loaded;
    std::ifstream in(contactStatusFile, std::ios::binary);
    if (!in) {
        Log(DEBUG, "readFileAMIContactStatus: cannot open", contactStatusFile);
    } else {
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = parseJson(text.str());
        if (!parsed || !parsed->is_object()) {
            Log(DEBUG, "readFileAMIContactStatus:", contactStatusFile, "is not a JSON object");
        } else {
            for (const auto& [aor, headers] : parsed->items()) {
                if (!headers.is_object()) continue;
                ContactStatusHeaders table;
                for (const auto& [name, value] : headers.items())
                    if (value.is_string()) table[name] = value.get<std::string>();
                loaded[aor] = std::move(table);
            }
        }
    }
    auto lock = lockStateExclusive();
    contactstatusmaptable = std::move(loaded);
}

Result<> writeFileAMIContactStatus() {
    std::lock_guard order(fileMutex);
    std::string text;
    {
        auto lock = lockStateShared();
        text = encodeJson(Json(contactstatusmaptable));
    }
    auto written = replaceFile(contactStatusFile, text, 0644);
    if (!written) logRed("writeFileAMIContactStatus: " + written.error().message);
    return written;
}

void storeContactStatus(const std::string& aor, const ContactStatusHeaders& headers) {
    auto lock = lockStateExclusive();
    contactstatusmaptable[aor] = headers;
}

std::optional<ContactStatusHeaders> findContactStatus(const std::string& aor) {
    auto lock = lockStateShared();
    auto it = contactstatusmaptable.find(aor);
    if (it == contactstatusmaptable.end()) return std::nullopt;
    return it->second;
}
