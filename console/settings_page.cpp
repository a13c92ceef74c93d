// The settings page. Secrets (the administrator, AMI and SMTP passwords, the API key)
// never reach the browser: the page gets the configuration with them emptied, and an
// empty password field on save keeps the stored value. A form that would leave
// config.json unusable at the next start-up is refused with the file unchanged.
#include "console/settings_page.h"

#include "cloud/registration.h"
#include "console/page_common.h"
#include "console/session.h"
#include "console/templates.h"
#include "core/config_files.h"
#include "core/config_keys.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "core/utf8.h"
#include "net/mail.h"
#include "net/route_paths.h"
#include "net/routes.h"
#include "pbxconf/discovery.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view requiredCredentials = "Admin username and password are required.";
constexpr std::string_view savedMessage = "Settings saved successfully.";
constexpr std::string_view testSubject = "Test Email from Tandrel";
constexpr std::string_view testBody = "This is a test email to confirm SMTP settings are correct.";
constexpr std::string_view testSent = "Test email sent successfully";
// Longest value of one form field: far above any path, host name or address.
constexpr size_t maxFieldBytes = 1024;

// The form fields, each the JSON key of the Config field it fills.
constexpr std::string_view formFields[] = {
    configkey::adminUsername,  configkey::adminPassword, configkey::adminEmail,
    configkey::amiPassword,    configkey::amiUsername,   configkey::asteriskConfPath,
    configkey::autoJoin,       configkey::certDir,       configkey::homepageurl,
    configkey::logoFilename,   configkey::maxExtensionCountPerUser,
    configkey::name,           configkey::publicHostname, configkey::publicIp,
    configkey::wifiBssid,      configkey::wifiSsid,      configkey::smtpHost,
    configkey::smtpPort,       configkey::smtpUsername,  configkey::smtpPassword,
};

// Config fields that never go to the browser.
constexpr std::string_view secretFields[] = {configkey::adminPassword, configkey::amiPassword, configkey::smtpPassword,
                                             configkey::apikey};
// Of those, the ones an empty form field keeps.
constexpr std::string_view keptWhenEmpty[] = {configkey::adminPassword, configkey::amiPassword,
                                              configkey::smtpPassword};

template <class List>
bool listed(const List& list, std::string_view key) {
    return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

std::string* member(Config& cfg, std::string_view key) {
    for (const ConfigField& field : configFields())
        if (field.key == key) return &(cfg.*field.member);
    return nullptr;
}

void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

void wipeAll(Config& cfg) {
    for (const ConfigField& field : configFields()) wipe(cfg.*field.member);
}

void render(const HttpRequest& request, HttpResponse& response, Config cfg, std::string_view message, std::string_view error) {
    OrderedJson record = OrderedJson::object();
    for (const ConfigField& field : configFields()) {
        const std::string& value = cfg.*field.member;
        record[field.name] = listed(secretFields, field.key) ? std::string() : value;
    }
    wipeAll(cfg);
    record["Message"] = message;
    record["Error"] = error;
    renderPage(request, response, "settings", templateData(record));
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isReadableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

bool decimal(std::string_view text, size_t maxDigits) {
    return !text.empty() && text.size() <= maxDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why the posted form cannot be saved, or nothing. Start-up ends on a configuration
// directory that does not exist, and the listener on a certificate directory without
// its two files, so neither is accepted.
std::optional<std::string> formProblem(const HttpRequest& request) {
    for (std::string_view key : formFields) {
        const std::string value = request.postFormValue(key);
        const std::string name(key);
        if (value.size() > maxFieldBytes)
            return "The field " + name + " is too long (at most " + std::to_string(maxFieldBytes) + " bytes).";
        if (!validUtf8(value)) return "The field " + name + " is not valid UTF-8 text.";
        if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            return "The field " + name + " contains control characters.";
    }
    const std::string asterisk = request.postFormValue(configkey::asteriskConfPath);
    if (asterisk.empty()) return std::string("The Asterisk configuration directory is required.");
    if (!isDirectory(asterisk)) return "The Asterisk configuration directory " + asterisk + " does not exist.";
    const std::string certDir = request.postFormValue(configkey::certDir);
    if (!certDir.empty() && (!isReadableFile(certDir + "/certificate.pem") || !isReadableFile(certDir + "/webserver.key")))
        return "The certificate directory " + certDir + " must hold certificate.pem and webserver.key.";
    const std::string autoJoin = request.postFormValue(configkey::autoJoin);
    if (autoJoin != "yes" && autoJoin != "no") return std::string("Accept join requests automatically must be yes or no.");
    const std::string maxCount = request.postFormValue(configkey::maxExtensionCountPerUser);
    if (!maxCount.empty() && !decimal(maxCount, 6))
        return std::string("Extensions per user at most must be a whole number.");
    const std::string port = request.postFormValue(configkey::smtpPort);
    if (!port.empty() && (!decimal(port, 5) || std::stoi(port) < 1 || std::stoi(port) > 65535))
        return std::string("The SMTP port must be a number from 1 to 65535.");
    return std::nullopt;
}

// The form's label of each mail setting, for the test e-mail's errors.
constexpr std::pair<std::string_view, std::string_view> mailFieldLabels[] = {
    {configkey::mailHost, "SMTP host"},         {configkey::mailPort, "SMTP port"},
    {configkey::mailUsername, "SMTP username"}, {configkey::mailPassword, "SMTP password"},
    {configkey::mailAdminEmail, "Administrator e-mail"},
};

// The test e-mail right after a save must use what was saved, so the mail settings take
// effect at once; the rest of the file is read again when the page is next shown.
void useSavedMailSettings(const Config& saved) {
    auto lock = lockStateExclusive();
    StringTable& live = coreState().config;
    for (const auto& [fileKey, pageKey] : mailConfigKeys)
        for (const ConfigField& field : configFields())
            if (field.key == pageKey) live[std::string(pageKey)] = saved.*field.member;
}

void showSettings(const HttpRequest& request, HttpResponse& response) {
    auto loaded = loadConfig();
    if (!loaded) {
        httpError(response, "Load config error: " + loaded.error().message, 500);
        return;
    }
    const std::string apikey = configValue(configkey::apikey);
    std::string error;
    // Outside start-up a fatal case of the reload ends nothing: the page says it, and the
    // table keeps what was read before it.
    if (auto refreshed = readFileConfig({.publicAddress = get_public_ip_hostname, .amiLogin = get_admin_pass_manager_conf});
        !refreshed) {
        Log(DEBUG, "settingsPage: reloading config.json failed:", refreshed.error().message);
        error = "Reloading the configuration failed: " + refreshed.error().message;
    }
    registerTdServer();
    // A saved file holds an empty apikey, which the reload has just copied into the table;
    // when the registration then fails, the relays must still send the key obtained earlier.
    if (!apikey.empty() && configValue(configkey::apikey).empty()) {
        auto lock = lockStateExclusive();
        coreState().config[configkey::apikey] = apikey;
    }
    render(request, response, std::move(*loaded), {}, error);
}

void saveSettings(const HttpRequest& request, HttpResponse& response) {
    auto stored = loadConfig();
    if (!stored) {
        httpError(response, "Load config error: " + stored.error().message, 500);
        return;
    }
    Config cfg;
    for (std::string_view key : formFields) {
        std::string* value = member(cfg, key);
        *value = request.postFormValue(key);
        if (value->empty() && listed(keptWhenEmpty, key)) *value = *member(*stored, key);
    }
    const bool newPassword = !request.postFormValue(configkey::adminPassword).empty();
    wipeAll(*stored);
    if (cfg.Name.empty()) cfg.Name = cfg.PublicHostname;

    if (cfg.AdminUsername.empty() || cfg.AdminPassword.empty()) {
        render(request, response, std::move(cfg), {}, requiredCredentials);
        return;
    }
    if (auto problem = formProblem(request)) {
        render(request, response, std::move(cfg), {}, *problem);
        return;
    }
    // A new password is always hashed here: saveConfig would keep a text that merely
    // looks like a hash as it stands, and no password would then match it.
    if (newPassword) {
        std::string hashed = hashPassword(cfg.AdminPassword);
        wipe(cfg.AdminPassword);
        if (hashed.empty()) {
            render(request, response, std::move(cfg), {}, "Save failed: failed to hash the administrator password");
            return;
        }
        cfg.AdminPassword = std::move(hashed);
    }
    if (auto saved = saveConfig(cfg); !saved) {
        render(request, response, std::move(cfg), {}, "Save failed: " + saved.error().message);
        return;
    }
    useSavedMailSettings(cfg);
    Log(DEBUG, "settingsPage: config.json saved");
    render(request, response, std::move(cfg), savedMessage, {});
}

// The uploaded logo is stored in the working directory under one of these names.
constexpr std::string_view logoBase = "logo";

// The logo form: a PNG or JPEG judged by its bytes, stored as logo.png or logo.jpg in
// the working directory, and named by logo_filename in config.json and at once in the
// live table (so /logo serves it).
void saveLogo(const HttpRequest& request, HttpResponse& response) {
    auto stored = loadConfig();
    if (!stored) {
        httpError(response, "Load config error: " + stored.error().message, 500);
        return;
    }
    if (!request.formError.empty()) {
        render(request, response, std::move(*stored), {}, "The logo could not be read: " + request.formError);
        return;
    }
    const UploadedFile* file = request.file("logo");
    const std::string type = file ? sniffContentType(file->content) : std::string();
    if (type != "image/png" && type != "image/jpeg") {
        render(request, response, std::move(*stored), {}, "The logo must be a PNG or JPEG image.");
        return;
    }
    const std::string name = std::string(logoBase) + (type == "image/png" ? ".png" : ".jpg");
    if (auto written = replaceFile(name, file->content, 0644); !written) {
        render(request, response, std::move(*stored), {}, "Save failed: " + written.error().message);
        return;
    }
    stored->LogoFilename = name;
    if (auto saved = saveConfig(*stored); !saved) {
        render(request, response, std::move(*stored), {}, "Save failed: " + saved.error().message);
        return;
    }
    {
        auto lock = lockStateExclusive();
        coreState().config[configkey::logoFilename] = name;
    }
    Log(DEBUG, "settingsPage: logo stored as", name);
    render(request, response, std::move(*stored), "Logo saved.", {});
}

}  // namespace

void settingsLogoPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminPost(request, response)) return;
    saveLogo(request, response);
}

void settingsPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    if (request.method == "POST") saveSettings(request, response);
    else showSettings(request, response);
}

void testEmailHandler(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminPost(request, response)) return;
    for (const auto& [key, label] : mailFieldLabels) {
        if (mailConfigValue(key).empty()) {
            httpError(response, "Missing email configuration: " + std::string(label), 400);
            return;
        }
    }
    auto sent = sendEmail(mailConfigValue(configkey::mailSenderEmail), mailConfigValue(configkey::mailAdminEmail),
                          std::string(testSubject), std::string(testBody));
    if (!sent) {
        httpError(response, "Error sending test email: " + sent.error().message, 500);
        return;
    }
    response.status = 200;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = testSent;
}

void registerSettingsRoutes() {
    registerRoute(routepath::settings, settingsPage);
    setRouteBodyLimit(routepath::settings, settingsBodyLimit);
    registerRoute(routepath::settingsTestEmail, testEmailHandler);
    registerRoute(routepath::settingsLogo, settingsLogoPage);
    setRouteBodyLimit(routepath::settingsLogo, logoBodyLimit);
}
