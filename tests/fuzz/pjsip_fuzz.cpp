// The four PJSIP file readers on an arbitrary file, written to a scratch PBX folder
// for each run. The tables they fill must answer look-ups for every entry, and the
// snapshots they write must be JSON objects.
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "fuzz_support.h"
#include "pbxconf/pjsip.h"

#include <cstdlib>

namespace {

constexpr const char* pjsipFiles[] = {"pjsip.auth.conf", "pjsip.auth_custom.conf", "pjsip.endpoint.conf",
                                      "pjsip.endpoint_custom.conf"};

void expectJsonObjectFile(const char* path) {
    auto text = readWholeFile(path);
    if (!text) std::abort();
    auto parsed = parseJson(*text);
    if (!parsed || !parsed->is_object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    currentLogLevel = 4;
    const std::string& folder = enterScratchFolder();
    auto lock = lockStateExclusive();
    coreState().config["asterisk_conf_path"] = folder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = asText(data, size);
    for (const char* name : pjsipFiles) writeScratchFile(name, text);

    // A line over 64 KiB fails all four alike; otherwise all four succeed.
    bool ok = bool(loadExtensionsAuth());
    if (bool(loadCustomExtensionsAuth()) != ok || bool(loadEndpoints()) != ok || bool(loadCustomEndpoints()) != ok)
        std::abort();

    for (const auto& [user, password] : allExtensionsAuth())
        if (findExtensionAuth(user) != password) std::abort();
    for (const auto& [name, options] : allEndpoints()) {
        if (findEndpoint(name) != options) std::abort();
        for (const auto& [option, value] : options)
            if (findEndpointOption(name, option) != value) std::abort();
    }
    if (ok) {
        expectJsonObjectFile(extensionsAuthSnapshotFile);
        expectJsonObjectFile(endpointsSnapshotFile);
    }
    resetPjsipTables();
    return 0;
}
