// pbxsim: CLI command output the PBX prints for Action: Command.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pbxsim {

// A PJSIP object as loaded: its section name and settings (later settings win).
using PjsipObject = std::pair<std::string, std::map<std::string, std::string>>;

// A registered contact of an AOR, as the contact list shows it.
struct CliContact {
    std::string uri;
    std::string status;  // the ContactStatus word: "Reachable", "NonQualified", "Unreachable"
};

// "pjsip show endpoints": every endpoint of the loaded objects with its auths, AORs,
// their contacts and its transport; channels counts live channels per endpoint.
std::vector<std::string> endpointListing(const std::vector<PjsipObject>& objects,
                                         const std::map<std::string, std::vector<CliContact>>& contacts,
                                         const std::map<std::string, int>& channels);

// The line the PBX prints for a command it does not know.
std::string noSuchCommand(const std::string& command);

}  // namespace pbxsim
