// Where the extension pages find the PBX's tools and files. The programs come from the
// environment (the README lists the variables); the CSV files lie below the working
// directory.
#pragma once

#include <chrono>
#include <string>

struct ExtensionTools {
    std::string fwconsoleForImport = "fwconsole";            // TANDREL_FWCONSOLE
    std::string fwconsoleForRemoval = "/usr/sbin/fwconsole";  // TANDREL_FWCONSOLE
    std::string php = "php";                                  // TANDREL_PHP
    std::string freepbxConf = "/etc/freepbx.conf";            // TANDREL_FREEPBX_CONF
    std::string csvDir;  // <TANDREL_HOME>/csv

    std::string templateFor(const std::string& webrtc) const {
        return csvDir + (webrtc == "yes" ? "/extension-webrtc-tpl.csv" : "/extension-tpl.csv");
    }
    std::string importFile() const { return csvDir + "/bulk_import.csv"; }
};

// Generation (add and edit): each tool run, and the whole request.
inline constexpr std::chrono::seconds generatorToolTimeout{300};
inline constexpr std::chrono::seconds generatorRequestTimeout{120};
// Removal: one PHP run, the reload, and the whole deletion.
inline constexpr std::chrono::seconds removalCallTimeout{20};
inline constexpr std::chrono::seconds removalReloadTimeout{60};
inline constexpr std::chrono::seconds removalTimeout{60};

// Read once, at the first call (after the settings are in place).
const ExtensionTools& extensionTools();
