/*
 * Lays environment values over the defaults of ExtensionTools and derives the CSV directory from
 * the home setting. The result is built once and shared, so later changes to the environment or
 * the settings go unseen.
 */
#include "console/extension_tools.h"

#include "core/settings.h"

#include <cstdlib>
#include <filesystem>

namespace {

void fromEnvironment(const char* name, std::string& value) {
    // A variable set to the empty string counts as unset, so the default stays.
    if (const char* set = std::getenv(name); set && *set) value = set;
}

ExtensionTools loadExtensionTools() {
    ExtensionTools tools;
    std::string fwconsole;
    fromEnvironment("TANDREL_FWCONSOLE", fwconsole);
    if (!fwconsole.empty()) tools.fwconsoleForImport = tools.fwconsoleForRemoval = fwconsole;
    fromEnvironment("TANDREL_PHP", tools.php);
    fromEnvironment("TANDREL_FREEPBX_CONF", tools.freepbxConf);
    // The server works in its home; a home given as a relative path is that directory.
    std::filesystem::path home(settings().home);
    std::error_code ignored;
    if (home.is_relative()) home = std::filesystem::current_path(ignored);
    tools.csvDir = (home / "csv").string();
    return tools;
}

}  // namespace

const ExtensionTools& extensionTools() {
    static const ExtensionTools tools = loadExtensionTools();
    return tools;
}
