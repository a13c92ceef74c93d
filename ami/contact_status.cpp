#include "ami/contact_status.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"

#include <mutex>

namespace {

constexpr const char* contactStatusFile = "contactstatus.json";

std::map<std::string, ContactStatusHeaders> contactstatusmaptable;  // guarded by the state lock
std::mutex fileMutex;  // writers in turn, so an older copy never replaces a newer one

}  // namespace

void readFileAMIContactStatus() {
    std::map<std::string, ContactStatusHeaders> loaded;
    auto text = readWholeFile(contactStatusFile);
    if (!text) {
        Log(DEBUG, "readFileAMIContactStatus:", text.error().message);
    } else {
        auto parsed = parseJson(*text);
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
