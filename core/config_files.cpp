// config.json, roles.json and extension_range.json, the credential generators and the
// administrator password hash.
#include "core/config_files.h"

#include "core/config_keys.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

// The three names are relative, so the start-up readers and writers depend on the working
// directory. loadConfig and saveConfig take their path from settings().configPath() instead.
constexpr const char* configFile = "config.json";
constexpr const char* rolesFile = "roles.json";
constexpr const char* extensionRangeFile = "extension_range.json";

// 36 characters, so randomText accepts bytes 0 to 251 (7 * 36 = 252) and draws again for 252 to
// 255. With the 76 characters below, the limit is 228.
constexpr std::string_view usernameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view passwordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+";

// A fixed length, so a trace does not give away how long the hidden value is.
constexpr std::string_view maskedValue = "********";

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. readFileRoles passes this function itself, which puts off the building until the defaults
// are needed.
const StringTable& defaultRoles() {
    static const StringTable table = {
        {"admin", "Admin"}, {"employee", "Employee"}, {"customer", "Customer"}, {"default", "default"}};
    return table;
}

// Uses the same four keys as defaultRoles. These ranges are applied when the file cannot be read,
// not when it fails to parse.
const StringTable& defaultExtensionRanges() {
    static const StringTable table = {
        {"admin", "100,199"}, {"employee", "200,299"}, {"customer", "300,309"}, {"default", "310,319"}};
    return table;
}

// The Config fields with their JSON keys, in field order.
constexpr std::array<ConfigField, 24> configFieldTable = {{
    {configkey::adminUsername, "AdminUsername", &Config::AdminUsername},
    {configkey::adminPassword, "AdminPassword", &Config::AdminPassword},
    {configkey::amiPassword, "AmiPassword", &Config::AmiPassword},
    {configkey::amiUsername, "AmiUsername", &Config::AmiUsername},
    {configkey::apikey, "APIKey", &Config::APIKey},
    {configkey::asteriskConfPath, "AsteriskConfPath", &Config::AsteriskConfPath},
    {configkey::autoJoin, "AutoJoin", &Config::AutoJoin},
    {configkey::certDir, "CertDir", &Config::CertDir},
    {configkey::homepageurl, "HomepageURL", &Config::HomepageURL},
    {configkey::logoFilename, "LogoFilename", &Config::LogoFilename},
    {configkey::maxExtensionCountPerUser, "MaxExtensionCountPerUser", &Config::MaxExtensionCountPerUser},
    {configkey::name, "Name", &Config::Name},
    {configkey::okBssid, "OkBSSID", &Config::OkBSSID},
    {configkey::okLogoFilename, "OkLogoFilename", &Config::OkLogoFilename},
    {configkey::okSsid, "OkSSID", &Config::OkSSID},
    {configkey::publicHostname, "PublicHostname", &Config::PublicHostname},
    {configkey::publicIp, "PublicIP", &Config::PublicIP},
    {configkey::wifiBssid, "WifiBSSID", &Config::WifiBSSID},
    {configkey::wifiSsid, "WifiSSID", &Config::WifiSSID},
    {configkey::smtpHost, "SMTPHost", &Config::SMTPHost},
    {configkey::smtpPort, "SMTPPort", &Config::SMTPPort},
    {configkey::smtpUsername, "SMTPUsername", &Config::SMTPUsername},
    {configkey::smtpPassword, "SMTPPassword", &Config::SMTPPassword},
    {configkey::adminEmail, "AdminEmail", &Config::AdminEmail},
}};

// Creates every level of a path in turn. For "/a/b" the search starts after the leading slash, so
// the first mkdir is for "/a" and the last, when find returns npos, for "/a/b". A level that
// exists is accepted, and mode applies to newly made levels only. An empty path counts as success.
Result<> makeDirectories(const std::string& dir, mode_t mode) {
    if (dir.empty()) return {};
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return fail(fileOpError("mkdir", part, errno));
    }
    // mkdir reports EEXIST for a plain file too, so the final path still has to be checked. stat
    // follows links, so a link to a directory passes.
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return fail(fileOpError("stat", dir, errno));
    if (!S_ISDIR(info.st_mode)) return fail("mkdir " + dir + ": not a directory");
    return {};
}

// Parses a file's text as one JSON object. Errors name only the position, never the
// content (it may hold secrets).
Result<Json> parseFileObject(const std::string& text, const std::string& name) {
    // Checked on the raw text, before the parser builds a document from it.
    if (!jsonDepthWithin(text)) return fail(name + ": JSON nested too deeply");
    // The parser takes a NUL byte for the end of the text and would ignore what follows.
    if (auto nul = text.find('\0'); nul != std::string::npos)
        return fail(name + ": invalid JSON at byte " + std::to_string(nul + 1));
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::parse_error& error) {
        return fail(name + ": invalid JSON at byte " + std::to_string(error.byte));
    } catch (const Json::exception&) {
        return fail(name + ": invalid JSON");
    }
    // Valid JSON such as a list or a bare number stops here, so callers can use find() and items()
    // without checking the type again.
    if (!document.is_object()) return fail(name + ": not a JSON object");
    return document;
}

// Parses a file's text as one JSON object of text values; members of other types are
// skipped.
Result<StringTable> parseTextObject(const std::string& text, const std::string& name) {
    // For {"a":"x","b":5} the result holds just "a". A file that is not a JSON object is still an
    // error, passed on with the text parseFileObject gave it.
    auto parsed = parseFileObject(text, name);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& document = *parsed;
    StringTable table;
    for (const auto& [key, value] : document.items())
        if (value.is_string()) table[key] = value.get<std::string>();
    return table;
}

// Used both for the files and for the traces. It writes values as they are, so a table with
// secrets must be masked before its text goes to the log.
std::string encodeTable(const StringTable& table) {
    Json object = Json::object();
    for (const auto& [key, value] : table) object[key] = value;
    return encodeJson(object);
}

// A failed write is logged and not reported to the caller, so the program goes on with the values
// in memory while the file keeps what it had.
void writeTable(const char* path, const StringTable& table, mode_t mode) {
    if (auto written = replaceFile(path, encodeTable(table), mode); !written) {
        Log(DEBUG, "writing", path, "failed:");
        logRed(written.error().message);
    } else {
        Log(DEBUG, "written", path);
    }
}

// Picks count characters from the alphabet with OpenSSL's random source. The alphabet must hold 1
// to 256 characters: an empty one would divide by zero, and a longer one would make the limit 0,
// so that no byte is ever accepted and the loop does not end.
Result<std::string> randomText(std::string_view alphabet, size_t count) {
    // Bytes at or above the largest multiple of the alphabet size are drawn again, so
    // every character is equally likely.
    const unsigned limit = 256 - 256 % alphabet.size();
    std::string out;
    out.reserve(count);
    unsigned char bytes[64];
    while (out.size() < count) {
        // A result other than 1 means the bytes must not be used, so the call fails instead of
        // falling back to another source. ERR_get_error gives 0 when nothing is queued, and then
        // the preset "unknown error" is reported.
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            unsigned long code = ERR_get_error();
            char reason[256] = "unknown error";
            if (code) ERR_error_string_n(code, reason, sizeof reason);
            return fail(std::string("random source failed: ") + reason, 2);
        }
        for (unsigned char byte : bytes) {
            if (byte >= limit) continue;
            out.push_back(alphabet[byte % alphabet.size()]);
            // Stops in the middle of a block; without it the text could grow past count, as one
            // block can yield up to 64 characters.
            if (out.size() == count) break;
        }
    }
    // The bytes determine the generated password. A plain memset on a buffer that is not read
    // again could be optimised away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

// Returns a copy made under the shared lock, so it stays usable after the lock is gone. The
// optional tells a missing key from an empty value: readFileConfig fills in many defaults for
// missing keys only and keeps a value set to empty on purpose.
std::optional<std::string> lookupConfig(const std::string& key) {
    auto lock = lockStateShared();
    const auto& config = coreState().config;
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
}

// Takes the exclusive lock for this one assignment, so the caller must not hold the state lock.
// Two calls in a row are two separate steps, and another thread can read the state between them.
void storeConfig(const std::string& key, std::string value) {
    auto lock = lockStateExclusive();
    coreState().config[key] = std::move(value);
}

void logStderr(const std::string& message) { writeStderrLine(localTimestampPrefix() + message); }

}  // namespace

// Compares whole key names. A new configuration key that holds a secret has to be added here,
// otherwise traceConfig logs its value in clear.
bool isSecretConfigKey(const std::string& key) {
    static constexpr std::string_view secretKeys[] = {configkey::adminPassword, configkey::amiPassword,
                                                      configkey::apikey,        configkey::wifiPassword,
                                                      configkey::smtpPassword,  configkey::mailPassword};
    return std::find(std::begin(secretKeys), std::end(secretKeys), key) != std::end(secretKeys);
}

void traceConfig() {
    // Leaves before the lock and the copy when the trace would not be shown.
    if (currentLogLevel > DEBUG) return;
    StringTable copy;
    {
        auto lock = lockStateShared();
        copy = coreState().config;
    }
    // Masks the copy, so the shared configuration keeps its real values. Empty secrets stay empty,
    // which lets the trace show that one is not set.
    for (auto& [key, value] : copy)
        if (isSecretConfigKey(key) && !value.empty()) value = maskedValue;
    Log(DEBUG, "config:", encodeTable(copy));
}

// ---- generators ----

Result<std::string> GenerateRandomUsername(const std::string& prefix, int n) {
    // Joins prefix and suffix with exactly one added underscore where needed: "admin" with n = 6
    // gives "admin_" and six characters, "admin_" gets no second underscore, and an empty prefix
    // gets none.
    std::string name = prefix;
    if (!name.empty() && name.back() != '_') name.push_back('_');
    // The minimum of 4 is applied while n is still signed. Converted first, a negative n would
    // become a huge length.
    auto suffix = randomText(usernameAlphabet, static_cast<size_t>(std::max(n, 4)));
    if (!suffix) return std::unexpected(suffix.error());
    return name + *suffix;
}

Result<std::string> GenerateRandomPassword(int n) {
    // At least 8 characters, whatever n is; as above, the limit comes before the conversion to an
    // unsigned size.
    return randomText(passwordAlphabet, static_cast<size_t>(std::max(n, 8)));
}

// ---- administrator password ----

bool isPasswordHash(const std::string& value) {
    // The prefix alone decides. readFileConfig and saveConfig treat other non-empty values as
    // clear text and hash them, so the prefix of a newly used scheme must be listed here, or its
    // hashes would be hashed a second time and no longer match the password.
    static constexpr std::string_view prefixes[] = {"$y$",  "$gy$", "$7$", "$2a$", "$2b$",     "$2y$",
                                                    "$6$",  "$5$",  "$1$", "$sha1$", "$argon2"};
    for (auto prefix : prefixes)
        if (value.starts_with(prefix)) return true;
    return false;
}

// Hashes with yescrypt ("$y$") at the library's default cost; the null pointer makes the library
// pick the random salt itself, so the same password gives a different text each time. Returns an
// empty string on failure, which callers must check before storing it.
std::string hashPassword(const std::string& password) {
    char* setting = crypt_gensalt_ra("$y$", 0, nullptr, 0);
    if (!setting) return {};
    // crypt_data is tens of kilobytes, so it is kept on the heap. make_unique also zeroes it,
    // which the library expects before first use.
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    std::free(setting);
    // The library can signal failure by a text starting with '*' as well as by null. The result is
    // copied here because hashed points into data, which is wiped next.
    std::string result = hashed && hashed[0] != '*' ? std::string(hashed) : std::string();
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return result;
}

// Hashes the candidate with the stored hash as the setting, since that text carries the scheme,
// cost and salt. Equal results mean equal passwords.
bool verifyPasswordHash(const std::string& candidate, const std::string& hash) {
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(candidate.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // The length is compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
    // Its running time does not depend on where the texts differ, unlike that of an ordinary
    // comparison.
    bool match = hashed && hashed[0] != '*' && std::strlen(hashed) == hash.size() &&
                 CRYPTO_memcmp(hashed, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return match;
}

bool verifyAdminPassword(const std::string& candidate) {
    // An empty or clear-text stored value matches no candidate, so the login works only once
    // readFileConfig or another writer has put a hash in place.
    std::string stored = configValue(configkey::adminPassword);
    return isPasswordHash(stored) && verifyPasswordHash(candidate, stored);
}

// ---- config.json ----

std::span<const ConfigField> configFields() { return configFieldTable; }

// Copies the table under the lock and writes after releasing it, so slow disk access does not hold
// up other threads. The mode is 0600 because the table contains passwords.
void writeFileConfig() {
    StringTable copy;
    {
        auto lock = lockStateShared();
        copy = coreState().config;
    }
    writeTable(configFile, copy, 0600);
}

// Merges config.json into the shared state, fills in what is missing and writes the file once at
// the end. An unreadable file is logged and returns success before any default is set. An error
// return leaves the file untouched, as every check comes before the write; a name or password
// generated in that run is then not kept in the file.
Result<> readFileConfig(const ConfigDiscovery& discovery) {
    auto text = readWholeFile(configFile);
    if (!text) {
        Log(DEBUG, "readFileConfig:");
        logRed(text.error().message);
        return {};
    }
    // Line breaks are removed before parsing, so a value broken over two lines, "ab", CR LF, "cd",
    // is read as "abcd". A CR without LF stays. Byte positions in parse errors therefore count in
    // this shortened text, not in the file. Reserving the full size avoids a reallocation that
    // would leave a copy of the secrets in freed memory.
    std::string cleaned;
    cleaned.reserve(text->size());
    for (size_t i = 0; i < text->size(); ++i) {
        char c = (*text)[i];
        if (c == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
        if (c == '\n') continue;
        cleaned.push_back(c);
    }
    OPENSSL_cleanse(text->data(), text->size());
    // A file that does not parse is never overwritten: it may hold settings worth repairing.
    bool writable = true;
    if (auto parsed = parseTextObject(cleaned, configFile); !parsed) {
        Log(DEBUG, "readFileConfig:");
        logRed(parsed.error().message);
        writable = false;
    } else {
        auto lock = lockStateExclusive();
        // File values replace those already in the state; keys the file does not have are left
        // alone.
        for (auto& [key, value] : *parsed) coreState().config[key] = std::move(value);
    }
    OPENSSL_cleanse(cleaned.data(), cleaned.size());

    bool changed = false;

    // Tests for a missing key, so a user name that is present but empty is kept.
    if (!lookupConfig(configkey::adminUsername)) {
        auto name = GenerateRandomUsername("admin", 6);
        if (!name) return std::unexpected(name.error());
        writeStdoutLine("Generated username: " + *name);
        storeConfig(configkey::adminUsername, *name);
        changed = true;
    }

    // Only a hash of the administrator password is kept; a clear-text one from an older
    // file is replaced by its hash.
    auto password = lookupConfig(configkey::adminPassword);
    std::string clearPassword;
    // Three cases: a missing password is generated, a clear-text one is taken over for hashing,
    // and an empty one or a hash is left as it is. An empty one means verifyAdminPassword refuses
    // every candidate.
    if (!password) {
        auto generated = GenerateRandomPassword(12);
        if (!generated) return std::unexpected(generated.error());
        // The one time the generated password is shown; after this just its hash is stored. If the
        // file did not parse, that hash stays in memory and is not written.
        writeStderrLine("Generated password: " + *generated);
        clearPassword = std::move(*generated);
    } else if (!password->empty() && !isPasswordHash(*password)) {
        clearPassword = std::move(*password);
    }
    if (!clearPassword.empty()) {
        std::string hashed = hashPassword(clearPassword);
        OPENSSL_cleanse(clearPassword.data(), clearPassword.size());
        if (hashed.empty()) return fail("failed to hash the administrator password", 2);
        storeConfig(configkey::adminPassword, hashed);
        changed = true;
    }

    auto asteriskPath = lookupConfig(configkey::asteriskConfPath);
    if (!asteriskPath) {
        asteriskPath = "/etc/asterisk";
        storeConfig(configkey::asteriskConfPath, *asteriskPath);
        changed = true;
    }
    // Only a path that does not exist ends the start. Other stat errors, such as a missing
    // permission, are let through.
    if (struct stat info {}; ::stat(asteriskPath->c_str(), &info) != 0 && errno == ENOENT)
        return fail(*asteriskPath + " does not exist!", 1);

    // One missing value is enough to replace both, so a host name set alone in the file gives way
    // to the discovered one. An empty address is an error, whereas an empty host name is stored.
    if (configValue(configkey::publicHostname).empty() || configValue(configkey::publicIp).empty()) {
        auto found = discovery.publicAddress();
        if (!found) return std::unexpected(found.error());
        auto& [address, host] = *found;
        if (address.empty()) return fail("public_hostname required!", 1);
        storeConfig(configkey::publicHostname, host);
        storeConfig(configkey::publicIp, address);
        changed = true;
    }

    // Unlike the checks for a missing key, this one also replaces a value that is present but
    // empty.
    if (configValue(configkey::certDir).empty()) {
        storeConfig(configkey::certDir, "/etc/asterisk/keys/integration");
        changed = true;
    }

    // The login is asked for on every call and overrides what the file said. It does not set
    // changed, so it reaches the file only when something else causes a write.
    auto ami = discovery.amiLogin();
    if (!ami) return std::unexpected(ami.error());
    if (ami->first.empty() || ami->second.empty()) return fail("Invalid AMI login!", 1);
    storeConfig(configkey::amiUsername, ami->first);
    storeConfig(configkey::amiPassword, ami->second);

    if (!lookupConfig(configkey::autoJoin)) {
        storeConfig(configkey::autoJoin, "no");
        changed = true;
    }

    // Copying the logo name does not count as a change, so it causes no write by itself.
    if (auto logo = lookupConfig(configkey::logoFilename)) {
        storeConfig(configkey::okLogoFilename, *logo);
    } else {
        storeConfig(configkey::logoFilename, "logo.png");
        changed = true;
    }

    if (!lookupConfig(configkey::wifiSsid)) {
        storeConfig(configkey::wifiSsid, "");
        changed = true;
    }

    bool write = changed;
    if (!lookupConfig(configkey::wifiBssid)) {
        storeConfig(configkey::wifiBssid, "");
        write = true;
    }
    // Reached only after all checks have passed, so one write covers all the defaults set above.
    if (write && writable) writeFileConfig();
    else if (write) Log(DEBUG, "readFileConfig: config.json left as it is, it does not parse");

    traceConfig();
    return {};
}

// Reads the file into the typed view and leaves the shared state alone. A missing or null key
// keeps the default of its Config field.
Result<Config> loadConfig() {
    const std::string path = settings().configPath();
    auto text = readWholeFile(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parseFileObject(*text, path);
    // Wiped before the result is checked, so the text is cleared on the error path as well.
    OPENSSL_cleanse(text->data(), text->size());
    if (!parsed) return std::unexpected(parsed.error());
    const Json& document = *parsed;
    Config cfg;
    for (const auto& field : configFieldTable) {
        auto it = document.find(field.key);
        if (it == document.end() || it->is_null()) continue;
        // Stricter than parseTextObject, which skips such members: a port written as 587 without
        // quotes fails the whole load, and the error names the key but not the value.
        if (!it->is_string()) return fail(path + ": " + field.key + " is not a text value");
        cfg.*field.member = it->get<std::string>();
    }
    return cfg;
}

// Replaces the file in steps: hash the password, read the old text, build the new one, back up,
// write a temporary file, rename. The shared state is not updated here. The hash goes into a copy,
// so the caller's cfg keeps what it was given.
Result<> saveConfig(const Config& cfg) {
    Config saved = cfg;
    if (!saved.AdminPassword.empty() && !isPasswordHash(saved.AdminPassword)) {
        std::string hashed = hashPassword(saved.AdminPassword);
        OPENSSL_cleanse(saved.AdminPassword.data(), saved.AdminPassword.size());
        if (hashed.empty()) return fail("failed to hash the administrator password");
        saved.AdminPassword = std::move(hashed);
    }
    const std::string path = settings().configPath();
    const bool exists = [&] {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0;
    }();
    // The "no previous file" error is a filler that is not reported, because the backup below runs
    // only when the file exists.
    Result<std::string> previous = exists ? readWholeFile(path) : fail("no previous file");

    // The ordered type keeps insertion order, so the file lists its keys in the order of
    // configFieldTable.
    OrderedJson object = OrderedJson::object();
    for (const auto& field : configFieldTable) object[field.key] = saved.*field.member;
    // Keys the typed view does not know stay, after its fields: other parts of the
    // service read them (the mail keys, wifi_password, description, aia_url, ...) and
    // the settings page has no field that could give them back.
    if (previous) {
        if (auto parsed = parseFileObject(*previous, path)) {
            // Keys already set from cfg are skipped, so an old value cannot undo a change, not
            // even one that emptied a field. The others are carried over with their JSON type.
            for (const auto& [key, value] : parsed->items())
                if (!object.contains(key)) object[key] = value;
        }
    }
    const std::string text = encodeJsonIndented(object, 2);

    const auto slash = path.rfind('/');
    // "config.json" has no directory part and "/config.json" lies in the root, so neither needs
    // one made. For "/etc/app/config.json" the directory is "/etc/app".
    if (slash != std::string::npos && slash > 0) {
        if (auto made = makeDirectories(path.substr(0, slash), 0755); !made) return made;
    }

    // The backup is a copy, not a rename, so config.json stays in place until the new
    // text has fully replaced it.
    const std::string backup = path + ".bak";
    if (exists) {
        // Writes the text read at the start. A failed backup gives a warning and does not stop the
        // save.
        Result<> backedUp = previous ? replaceFile(backup, *previous, 0600) : Result<>(std::unexpected(previous.error()));
        if (backedUp) logStderr("Backup created: " + backup);
        else logStderr("Warning: failed to create backup " + backup + ": " + backedUp.error().message);
    }
    if (previous) OPENSSL_cleanse(previous->data(), previous->size());

    // Placed next to the target because rename replaces a file in one step only within one file
    // system. A reader sees either the old text or the new one, not a half-written file.
    const std::string temp = path + ".tmp";
    if (auto written = writeFileExact(temp, text, 0600); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Kept before unlink, which may change errno.
        int error = errno;
        ::unlink(temp.c_str());
        return fail("rename " + temp + " " + path + ": " + errnoText(error));
    }
    logStderr("Config saved successfully to " + path);
    return {};
}

// ---- roles.json and extension_range.json ----

void writeFileRoles() {
    StringTable copy;
    {
        auto lock = lockStateShared();
        copy = coreState().roles;
    }
    // Readable by all users, unlike config.json, as role names are no secret.
    writeTable(rolesFile, copy, 0644);
}

void writeFileExtenionRange() {
    StringTable copy;
    {
        auto lock = lockStateShared();
        copy = coreState().extension_range;
    }
    writeTable(extensionRangeFile, copy, 0644);
}

namespace {

// What a table holds under the entries of its file, and all it holds when the file does
// not parse: the roles keep their defaults (the assignment by role needs a name for
// each), the extension ranges hold nothing, so no number is handed out from a range
// the administrator did not write.
enum class TableBase { Defaults, Empty };
// Whether a file that parsed is written back in the form writeTable gives it.
enum class WriteBack { No, Yes };

// Describes one table file for readTableFile, so that roles and extension ranges share the same
// steps and differ only in these values.
struct TableFile {
    const char* path;
    const char* reader;  // the name traces carry
    const char* loadedTrace;
    // A pointer to member, not to the table itself, so the table is reached through coreState() at
    // the moment the lock is held.
    StringTable CoreState::*table;
    const StringTable& (*defaults)();
    // Must take the state lock itself, as both writers do; readTableFile therefore calls it after
    // releasing its own.
    void (*write)();
    TableBase base;
    WriteBack writeBack;
};

// A file that cannot be read gives the defaults, written to it.
void readTableFile(const TableFile& file) {
    const StringTable base = file.base == TableBase::Defaults ? file.defaults() : StringTable{};
    auto text = readWholeFile(file.path);
    // A missing file ends up here too. The defaults are used even with TableBase::Empty, so a
    // first start gets both complete tables and their files.
    if (!text) {
        Log(DEBUG, std::string(file.reader) + ":");
        logRed(text.error().message);
        {
            auto lock = lockStateExclusive();
            coreState().*file.table = file.defaults();
        }
        file.write();
        return;
    }
    auto parsed = parseTextObject(*text, file.path);
    if (!parsed) {
        Log(DEBUG, std::string(file.reader) + ":");
        logRed(parsed.error().message);
        auto lock = lockStateExclusive();
        // The file is not written on this path, so the administrator's text stays there to be
        // repaired.
        coreState().*file.table = base;
        return;
    }
    // Logged before the merge, which moves the values out of parsed and leaves them unspecified.
    Log(DEBUG, file.loadedTrace, encodeTable(*parsed));
    {
        auto lock = lockStateExclusive();
        StringTable& table = coreState().*file.table;
        // The table is replaced, not added to, so an entry deleted from the file goes away. With
        // {"admin":"Boss"} the roles become "Boss" plus the three other defaults, while an
        // extension range file with one entry gives a table with one entry.
        table = base;
        for (auto& [key, value] : *parsed) table[key] = std::move(value);
    }
    // Runs after the block above has released the exclusive lock, because the writer takes the
    // shared one.
    if (file.writeBack == WriteBack::Yes) file.write();
}

}  // namespace

void readFileRoles() {
    // Without write-back, defaults that fill gaps in roles.json stay in memory and the file
    // remains as the administrator wrote it.
    readTableFile({.path = rolesFile,
                   .reader = "readFileRoles",
                   .loadedTrace = "roles:",
                   .table = &CoreState::roles,
                   .defaults = defaultRoles,
                   .write = writeFileRoles,
                   .base = TableBase::Defaults,
                   .writeBack = WriteBack::No});
}

void readFileExtensionRange() {
    // Each successful load rewrites the file, so formatting done by hand is not kept.
    readTableFile({.path = extensionRangeFile,
                   .reader = "readFileExtensionRange",
                   .loadedTrace = "extension_range loaded:",
                   .table = &CoreState::extension_range,
                   .defaults = defaultExtensionRanges,
                   .write = writeFileExtenionRange,
                   .base = TableBase::Empty,
                   .writeBack = WriteBack::Yes});
}
