/*
 * Provisions an extension by sending the PBX one configuration update each for its AOR, auth and
 * endpoint sections, then appending a dialplan line to a local file and reloading the modules.
 * Once the sections are accepted, the extension is entered in the in-memory directory under the
 * exclusive state lock, and a copy of it is stored in the database after the lock is released. The
 * number check is repeated at each entry point that writes configuration, because those functions
 * can also be called on their own.
 */
#include "ami/provisioning.h"

#include "ami/actions.h"
#include "ami/config_sync.h"
#include "core/config_keys.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/utf8.h"
#include "pbxconf/pjsip.h"
#include "store/extensions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

constexpr size_t displayNameLimit = 25;
// The largest extension number the system accepts is 999999999.
constexpr size_t extensionDigitsLimit = 9;
std::mutex dialplanMutex;  // the search and the append of one line go together

// One "Updateconfig" edit.
struct ConfigEdit {
    std::string action, cat, var, value, options;
};

ConfigEdit newCategory(const std::string& cat, const std::string& options) { return {"NewCat", cat, "", "", options}; }
ConfigEdit appendSetting(const std::string& cat, const std::string& var, const std::string& value) {
    return {"append", cat, var, value, ""};
}

// Source and destination name the same file, so the edits change it in place. The headers of one
// edit share a six-digit suffix counted from 0: the first edit sends Action-000000 and Cat-000000,
// the second Action-000001 and so on.
AmiHeaders updateconfigHeaders(const std::string& file, const std::vector<ConfigEdit>& edits) {
    AmiHeaders headers{{"SrcFilename", file}, {"DstFilename", file}};
    for (size_t i = 0; i < edits.size(); ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%06zu", i);
        auto add = [&](const char* name, const std::string& value) {
            // An empty field sends no header, which is how newCategory leaves out the variable and
            // the value.
            if (!value.empty()) headers.emplace_back(std::string(name) + "-" + number, value);
        };
        add("Action", edits[i].action);
        add("Cat", edits[i].cat);
        add("Var", edits[i].var);
        add("Value", edits[i].value);
        add("Options", edits[i].options);
    }
    return headers;
}

// Traces the refusal of a number that is not provisionable; the number is traced
// escaped, so it cannot forge a trace line either.
bool refusedNumber(const char* what, const std::string& exten) {
    if (isProvisionableExtension(exten)) return false;
    Log(DEBUG, what, "refused: not an extension number:", exten);
    return true;
}

// The bare number is passed next to the edits because the section name may differ from it: for 200
// the auth section is 200-auth, which would fail the digits check.
bool updateconfig(const AmiSession& session, const char* what, const std::string& file,
                  const std::string& exten, const std::vector<ConfigEdit>& edits) {
    if (refusedNumber(what, exten)) return false;
    return amiActionAccepted(session, what, "Updateconfig", updateconfigHeaders(file, edits));
}

// Removes spaces but not tabs: "exten => 200,1" becomes "exten=>200,1", the form the search in
// upsertExtensionsCustomConf compares with.
std::string withoutBlanks(std::string line) {
    std::erase(line, ' ');
    return line;
}

bool appendLine(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        logRed("upsertExtensionsCustomConf: " + fileOpError("open", path, errno));
        return false;
    }
    // The line break goes in front, so the new line stands alone even when the file's last line
    // has no ending. The file then ends without a break, which the next append supplies.
    Result<> written = writeAll(fd, "\n" + line, path);
    // A close error is taken up only if the write succeeded, so the first failure is the one
    // traced.
    if (::close(fd) != 0 && written) written = fail(fileOpError("close", path, errno));
    if (!written) logRed("upsertExtensionsCustomConf: " + written.error().message);
    return written.has_value();
}

}  // namespace

// The plain range comparison does not depend on the locale. Leading zeros pass, so "007" counts as
// a number of its own.
bool isProvisionableExtension(const std::string& exten) {
    return !exten.empty() && exten.size() <= extensionDigitsLimit &&
           std::all_of(exten.begin(), exten.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool amiUpdateconfigPjsipAor(const AmiSession& session, const std::string& exten) {
    return updateconfig(session, "amiUpdateconfigPjsipAor", "pjsip.aor_custom.conf", exten,
                        {newCategory(exten, "inherit='quillon-aor'"),
                         appendSetting(exten, "mailboxes", exten + "@default")});
}

bool amiUpdateconfigPjsipAuth(const AmiSession& session, const std::string& exten, const std::string& password) {
    std::string auth = exten + "-auth";
    return updateconfig(session, "amiUpdateconfigPjsipAuth", "pjsip.auth_custom.conf", exten,
                        {newCategory(auth, "inherit='quillon-auth'"),
                         appendSetting(auth, "password", password),
                         appendSetting(auth, "username", exten)});
}

// The endpoint refers to the other two sections by name: for 200, aors is 200 and auth is
// 200-auth. These must match what amiUpdateconfigPjsipAor and amiUpdateconfigPjsipAuth write.
bool amiUpdateconfigPjsipEndpoint(const AmiSession& session, const std::string& exten) {
    std::string auth = exten + "-auth";
    return updateconfig(session, "amiUpdateconfigPjsipEndpoint", "pjsip.endpoint_custom.conf", exten,
                        {newCategory(exten, "inherit='quillon-endpoints'"),
                         appendSetting(exten, "aors", exten),
                         appendSetting(exten, "auth", auth),
                         appendSetting(exten, "callerid", exten + " TD <" + exten + ">"),
                         appendSetting(exten, "outbound_auth", auth),
                         appendSetting(exten, "mailboxes", exten + "@default")});
}

std::string dialplanLine(const std::string& exten) { return "exten => " + exten + ",1,AGI(agi://localhost:8181)"; }

void upsertExtensionsCustomConf(const std::string& exten, const std::string& line) {
    // The line is made from the number by dialplanLine; one holding a line break would
    // write more than one line.
    if (refusedNumber("upsertExtensionsCustomConf", exten)) return;
    if (line.find_first_of("\r\n") != std::string::npos) {
        Log(DEBUG, "upsertExtensionsCustomConf refused: the line holds a line break");
        return;
    }
    const std::string path = configValue(configkey::asteriskConfPath) + "/extensions_custom.conf";
    // The closing comma keeps a line for 2001 from counting as one for 200.
    const std::string wanted = "exten=>" + exten + ",";
    bool appended;
    {
        std::lock_guard serial(dialplanMutex);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // Only a file that does not exist goes on to appendLine, which creates it.
            if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
                // Present but unreadable: appending blind could double the line.
                logRed("upsertExtensionsCustomConf: " + fileOpError("read", path, errno));
                return;
            }
        } else {
            std::string existing;
            while (std::getline(in, existing)) {
                if (!existing.empty() && withoutBlanks(existing).find(wanted) != std::string::npos) {
                    Log(DEBUG, "upsertExtensionsCustomConf:", exten, "already has a dialplan line");
                    return;
                }
            }
            if (in.bad()) Log(DEBUG, "upsertExtensionsCustomConf: read error in", path);
        }
        appended = appendLine(path, line);
    }
    // The reload is sent after the mutex is released, so another number's search and append do not
    // wait for it.
    if (appended) amiCommand(amiSession(), "module reload");
}

std::string provisionedDisplayName(const std::string& exten, const std::string& displayname) {
    return std::string(utf8Prefix(displayname.empty() ? exten : displayname, displayNameLimit));
}

bool amiAddPJSIPExtension(const AmiSession& session, const std::string& exten, const std::string& secret,
                          const std::string& displayname) {
    const std::string name = provisionedDisplayName(exten, displayname);
    if (refusedNumber("amiAddPJSIPExtension", exten)) return false;
    // The session is null until the session task has connected, and it is dereferenced further
    // down. The trace tells whether a secret was given, not the secret itself.
    if (!session || exten.empty() || secret.empty()) {
        Log(DEBUG, "amiAddPJSIPExtension refused: session", static_cast<bool>(session), "exten", exten,
            "secret given", !secret.empty());
        return false;
    }
    Log(DEBUG, "amiAddPJSIPExtension", exten, name);
    // The first refusal ends the work before the dialplan and the directory are touched. The
    // endpoint goes last because it names the two sections before it.
    if (!amiUpdateconfigPjsipAor(session, exten)) return false;
    if (!amiUpdateconfigPjsipAuth(session, exten, secret)) return false;
    if (!amiUpdateconfigPjsipEndpoint(session, exten)) return false;

    upsertExtensionsCustomConf(exten, dialplanLine(exten));
    // Needed besides the reload in upsertExtensionsCustomConf, which is skipped when the dialplan
    // line already exists; the new sections must be loaded in that case too.
    amiCommand(session, "module reload");

    const std::string stamp = rfc3339Now();
    Extension copy;
    {
        // The lock spans both the search and the change, since the pointer found leads into the
        // shared state and a second entry for the number must not slip in between. The copy lets
        // the database work run without the lock.
        auto lock = lockStateExclusive();
        if (Extension* existing = findExtensionLocked(exten)) {
            // An entry already in the directory keeps its display name and its other fields; the
            // name passed in is used for a new entry only.
            existing->Source = "td";
            existing->Secret = secret;
            existing->Ver = stamp;
            copy = *existing;
        } else {
            Extension added;
            added.Number = exten;
            added.Displayname = name;
            added.Source = "td";
            added.Secret = secret;
            added.Ver = stamp;
            added.Public = "no";  // the row's default, as a reload would read it
            appendExtensionLocked(added);
            copy = std::move(added);
        }
    }
    auto context = DbContext::withTimeout(std::chrono::seconds(60));
    auto stored = dbUpsertExtension(context, copy);
    if (stored) stored = dbSetExtensionSourceSecret(context, exten, copy.Source, copy.Secret);
    // A failed store is traced and does not change the result, as the PBX and the directory in
    // memory already hold the extension.
    if (!stored) logRed("amiAddPJSIPExtension: " + stored.error().message);

    amiGetConfigJson(session);
    (void)loadCustomExtensionsAuth();
    (void)loadCustomEndpoints();
    if (auto posted = session->postAction("Pjsipshowaors"); !posted)
        Log(DEBUG, "amiAddPJSIPExtension: Pjsipshowaors:", posted.error().message);
    return true;
}

void unregisterPJSIPExtensionn(const std::string& exten) {
    Log(DEBUG, "unregisterPJSIPExtensionn", exten);
    (void)amiActionAccepted(amiSession(), "unregisterPJSIPExtensionn", "PJSIPUnregister", {{"Endpoint", exten}});
}
