// pbxsim: CLI command output laid out column for column as the PBX prints it.
#include "tools/pbxsim/cli.h"

#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace pbxsim {
namespace {

// Left-aligned in a column of the given width; a longer text pushes the rest right.
std::string padded(const std::string& text, size_t width) {
    // The width is compared first because both sizes are unsigned: for a longer text the
    // subtraction would wrap to a huge count.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Pads on the left: "nan" in a width of 11 gets eight spaces in front. A longer text is returned
// whole, as in padded.
std::string rightAligned(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Both name and type must match, since an endpoint, its auth and its AOR may share one section
// name. The first match wins. The pointer leads into objects, so it holds only as long as that
// vector is unchanged.
const std::map<std::string, std::string>* find(const std::vector<PjsipObject>& objects, const std::string& type,
                                               const std::string& name) {
    for (const auto& [objectName, vars] : objects)
        if (objectName == name && vars.count("type") && vars.at("type") == type) return &vars;
    return nullptr;
}

// The fallback stands in for a missing key only; a setting that is present but empty comes back
// empty.
std::string get(const std::map<std::string, std::string>& vars, const std::string& key, const std::string& fallback = "") {
    auto it = vars.find(key);
    return it == vars.end() ? fallback : it->second;
}

// Empty entries are dropped, so "1005, 1006,," gives 1005 and 1006, and an empty setting gives no
// entries.
std::vector<std::string> listOf(const std::string& value) {
    std::vector<std::string> out;
    for (const std::string& each : splitOn(value, ','))
        if (auto item = trimAsciiSpace(each); !item.empty()) out.emplace_back(item);
    return out;
}

// The number of "Name <number>", or the whole value when it has no angle brackets.
std::string callerIdNumber(const std::string& callerId) {
    // Searching from the right picks the last bracket pair, so a name that itself contains
    // brackets does not hide the number: "A <b> <1005>" gives 1005.
    auto open = callerId.rfind('<');
    auto close = callerId.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::string(trimAsciiSpace(callerId));
    return callerId.substr(open + 1, close - open - 1);
}

// A ToS setting as the number the PBX keeps: a DSCP name shifted into the ToS byte, or the number itself.
std::string tosValue(const std::string& setting) {
    static const std::map<std::string, int> dscp = {
        {"cs0", 0},   {"cs1", 8},   {"cs2", 16},  {"cs3", 24},  {"cs4", 32},  {"cs5", 40},  {"cs6", 48},
        {"cs7", 56},  {"af11", 10}, {"af12", 12}, {"af13", 14}, {"af21", 18}, {"af22", 20}, {"af23", 22},
        {"af31", 26}, {"af32", 28}, {"af33", 30}, {"af41", 34}, {"af42", 36}, {"af43", 38}, {"ef", 46}};
    std::string lowered = lowerAscii(setting);
    // The DSCP value fills the upper six bits of the byte, hence the shift by two: ef is 46 and
    // gives 184, cs3 is 24 and gives 96.
    if (auto it = dscp.find(lowered); it != dscp.end()) return std::to_string(it->second << 2);
    // Base 0 lets the prefix choose the base: "0x60" gives 96, "184" stays 184. Text that does not
    // start with a number gives 0.
    return lowered.empty() ? "0" : std::to_string(std::strtol(lowered.c_str(), nullptr, 0));
}

std::string contactStatusWord(const std::string& status) {
    if (status == "Reachable") return "Avail";
    if (status == "Unreachable") return "Unavail";
    if (status == "NonQualified") return "NonQual";
    return "Unknown";
}

// Equal items give equal hashes within a run, but std::hash promises no particular value, so
// nothing should compare these characters with stored ones. The zero padding guarantees that there
// are ten digits to take.
std::string contactHash(const std::string& item) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016zx", std::hash<std::string>{}(item));
    return std::string(buf).substr(0, 10);
}

}  // namespace

// Goes through the objects once in their loaded order and, for each endpoint, looks up what it
// refers to by name. The column widths used below follow the bracketed headings: "<State.....>" is
// 12 wide, "<Status>" 8, "<RTT(ms)..>" 11.
std::vector<std::string> endpointListing(const std::vector<PjsipObject>& objects,
                                         const std::map<std::string, std::vector<CliContact>>& contacts,
                                         const std::map<std::string, int>& channels) {
    std::vector<std::string> lines = {
        "",
        " Endpoint:  <Endpoint/CID.....................................>  <State.....>  <Channels.>",
        "    I/OAuth:  <AuthId/UserName...........................................................>",
        "        Aor:  <Aor............................................>  <MaxContact>",
        "      Contact:  <Aor/ContactUri..........................> <Hash....> <Status> <RTT(ms)..>",
        "  Transport:  <TransportId........>  <Type>  <cos>  <tos>  <BindAddress..................>",
        "   Identify:  <Identify/Endpoint.........................................................>",
        "        Match:  <criteria.........................>",
        "    Channel:  <ChannelId......................................>  <State.....>  <Time.....>",
        "        Exten: <DialedExten...........>  CLCID: <ConnectedLineCID.......>",
        "==========================================================================================",
        ""};
    size_t found = 0;
    for (const auto& [name, vars] : objects) {
        if (get(vars, "type") != "endpoint") continue;
        ++found;
        std::vector<std::string> aors = listOf(get(vars, "aors"));
        // One AOR with at least one contact is enough, whatever that contact's status.
        bool registered = std::any_of(aors.begin(), aors.end(), [&](const std::string& aor) {
            auto it = contacts.find(aor);
            return it != contacts.end() && !it->second.empty();
        });
        int inUse = channels.count(name) ? channels.at(name) : 0;
        // Missing registration is tested first, so an endpoint without contacts shows Unavailable
        // even when channels are counted for it.
        std::string state = !registered ? "Unavailable" : inUse > 0 ? "In use" : "Not in use";
        std::string cid = callerIdNumber(get(vars, "callerid"));
        lines.push_back(" Endpoint:  " + padded(cid.empty() ? name : name + "/" + cid, 51) + "  " + padded(state, 12) +
                        "  " + std::to_string(inUse) + " of inf");
        // An auth that is named but not loaded still gets its line, with nothing after the slash,
        // unlike an AOR, which is left out.
        auto authLines = [&](const char* label, const std::string& setting) {
            for (const std::string& auth : listOf(get(vars, setting))) {
                const auto* authVars = find(objects, "auth", auth);
                lines.push_back(std::string(label) + auth + "/" + (authVars ? get(*authVars, "username") : ""));
            }
        };
        authLines("    OutAuth:  ", "outbound_auth");
        authLines("     InAuth:  ", "auth");
        for (const std::string& aor : aors) {
            const auto* aorVars = find(objects, "aor", aor);
            // Skips the AOR's contacts along with its line; they have still counted towards the
            // endpoint's state above.
            if (!aorVars) continue;
            lines.push_back("        Aor:  " + padded(aor, 49) + "  " + get(*aorVars, "max_contacts", "1"));
            if (auto it = contacts.find(aor); it != contacts.end())
                for (const CliContact& contact : it->second) {
                    std::string item = aor + "/" + contact.uri;
                    // Only a reachable contact has a round-trip time, shown as a fixed 1.200; the
                    // others print nan.
                    bool avail = contact.status == "Reachable";
                    lines.push_back("      Contact:  " + padded(item, 42) + " " + contactHash(item) + " " +
                                    padded(contactStatusWord(contact.status), 8) + " " +
                                    rightAligned(avail ? "1.200" : "nan", 11));
                }
        }
        // An endpoint without a transport, or with one that is not loaded, gets no transport line.
        // Missing cos and tos settings print as 0.
        std::string transport = get(vars, "transport");
        if (const auto* t = transport.empty() ? nullptr : find(objects, "transport", transport))
            lines.push_back("  Transport:  " + padded(transport, 21) + "  " + rightAligned(get(*t, "protocol", "udp"), 6) +
                            "  " + rightAligned(tosValue(get(*t, "cos")), 5) + "  " +
                            rightAligned(tosValue(get(*t, "tos")), 5) + "  " + get(*t, "bind"));
        lines.push_back("");
    }
    lines.push_back("");
    // Counts endpoints, not all the objects looked through.
    lines.push_back("Objects found: " + std::to_string(found));
    lines.push_back("");
    return lines;
}

std::string noSuchCommand(const std::string& command) {
    // The help hint names the command's first two words.
    std::vector<std::string> words;
    // Empty words from repeated spaces are dropped, so "foo  bar baz" gives the hint "foo bar",
    // while the quoted command keeps its spacing. A one-word command gives a one-word hint.
    for (const std::string& word : splitOn(command, ' '))
        if (!word.empty()) words.push_back(word);
    std::string hint;
    for (size_t i = 0; i < std::min<size_t>(words.size(), 2); ++i) hint += (i ? " " : "") + words[i];
    return "No such command '" + command + "' (type 'core show help " + hint + "' for other possible commands)";
}

}  // namespace pbxsim
