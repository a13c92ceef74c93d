// Removal of PBX extensions through the PBX's own PHP framework: for each extension a
// small PHP helper loads the framework and deletes the extension's device and user,
// then "fwconsole reload" applies the change. It knows nothing else of the server.
#pragma once

#include "core/child_run.h"
#include "core/error.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace delexts {

using LoggerFunc = std::function<void(std::string_view)>;

inline constexpr std::string_view defaultPHP = "php";
inline constexpr std::string_view defaultConf = "/etc/freepbx.conf";
inline constexpr std::string_view defaultFwconsole = "fwconsole";
inline constexpr std::chrono::milliseconds defaultPerCallTimeout = std::chrono::seconds(15);
// Each helper loads the whole framework; more at once only crowds the host.
inline constexpr int maxParallel = 8;
// The helper's file name: the pattern "fpbx-extdel-*.php".
inline constexpr std::string_view helperPrefix = "fpbx-extdel-";
inline constexpr std::string_view helperSuffix = ".php";

struct Options {
    std::string PHPPath;     // empty: "php"
    std::string ConfPath;    // framework configuration the helper includes; empty: "/etc/freepbx.conf"
    bool Reload = false;     // run the reload once every deletion succeeded
    int Parallel = 0;        // deletions at once; below 1 means 1, above maxParallel means maxParallel
    LoggerFunc Logger;       // empty: no progress lines; called one line at a time
    std::chrono::milliseconds PerCallTimeout{0};  // one helper run; zero or less: 15 seconds
    std::string TempDir;     // for the helper file; empty: the system's temporary directory
    std::string FwconsolePath;               // empty: "fwconsole"
    std::vector<std::string> FwconsoleArgs;  // placed before "reload"
    std::chrono::milliseconds ReloadTimeout{0};  // zero or less: none
};

// One per extension given.
struct Result {
    std::string Ext;
    std::string Output;        // the helper's output and errors together, trimmed
    std::optional<Error> Err;  // nothing when the helper exited with status 0
};

struct Outcome {
    std::vector<Result> Results;  // in the order the extensions were given
    std::optional<Error> Err;
};

// Deletes each extension, then reloads when all went well. The results are empty only
// when nothing ran ("no extensions provided", "write helper: ..."). The context bounds
// everything: each helper run gets PerCallTimeout within it, the reload ReloadTimeout.
Outcome Delete(const RunContext& context, const std::vector<std::string>& extensions, Options options);

// The helper's text for a framework configuration file.
std::string helperProgram(std::string_view confPath);

}  // namespace delexts
