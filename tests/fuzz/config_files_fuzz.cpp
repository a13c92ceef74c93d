// The configuration file readers on an arbitrary file. The first input byte picks the
// reader, the rest is the file, written to a scratch working directory for each run:
// config.json (start-up reader and settings page reader), roles.json,
// extension_range.json, manager.conf and pjsip.transports.conf.
#include "core/config_files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "fuzz_support.h"
#include "pbxconf/discovery.h"

#include <cstdlib>

namespace {

std::string scratch;
std::string adminHash;  // hashed once: hashing on every run would slow the target a hundredfold

// Start-up completes what config.json lacks; with these in place it reaches the PBX
// files instead of generating and hashing credentials on every run.
void presetConfig() {
    auto lock = lockStateExclusive();
    auto& config = coreState().config;
    config.clear();
    config["admin_username"] = "admin_fuzz";
    config["admin_password"] = adminHash;
    config["asterisk_conf_path"] = scratch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    currentLogLevel = 4;
    scratch = enterScratchFolder();
    Settings fuzzSettings;
    fuzzSettings.home = scratch;
    // The address lookup fails at once: libcurl refuses the scheme before any I/O.
    fuzzSettings.ipLookupUrl = "file:///nonexistent";
    setSettings(fuzzSettings);
    adminHash = hashPassword("fuzz");
    if (adminHash.empty()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view file = asText(data + 1, size - 1);
    presetConfig();
    switch (data[0] % 6) {
    case 0:
        writeScratchFile("config.json", file);
        (void)readFileConfig({.publicAddress = get_public_ip_hostname, .amiLogin = get_admin_pass_manager_conf});
        break;
    case 1:
        writeScratchFile("config.json", file);
        (void)loadConfig();
        break;
    case 2: {
        writeScratchFile("roles.json", file);
        readFileRoles();
        auto lock = lockStateShared();
        if (!coreState().roles.contains("admin")) std::abort();  // the defaults stay under what the file adds
        break;
    }
    case 3:
        writeScratchFile("extension_range.json", file);
        readFileExtensionRange();
        break;
    case 4:
        writeScratchFile("manager.conf", file);
        (void)get_admin_pass_manager_conf();
        break;
    case 5:
        writeScratchFile("pjsip.transports.conf", file);
        (void)get_public_ip_hostname();
        break;
    }
    return 0;
}
