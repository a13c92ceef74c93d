#include "onboarding/joinrequests.h"

#include "core/log.h"
#include "core/state.h"
#include "core/uuid.h"

#include <mutex>

namespace {

// Guarded by the state lock.
std::vector<JoinRequest> joinrequests;

// Held across a recording's list change and its table write, so that the row of an
// entry is inserted before a later join of the same user updates it.
std::mutex recordingMutex;

// Position of the user's first entry, or -1. Call with the state lock held.
int indexOfUsername(const std::string& username) {
    for (size_t i = 0; i < joinrequests.size(); ++i)
        if (joinrequests[i].Username == username) return static_cast<int>(i);
    return -1;
}

}  // namespace

void dbLoadJoinRequests() {
    Log(DEBUG, "dbLoadJoinRequests");
    auto rows = dbSelectJoinRequests();
    auto lock = lockStateExclusive();
    joinrequests.clear();
    if (!rows) {
        logRed("dbLoadJoinRequests: " + rows.error().message);
        return;
    }
    joinrequests = std::move(*rows);
    Log(DEBUG, "dbLoadJoinRequests: loaded", joinrequests.size());
}

JoinProfile joinProfileFrom(const Json& request) {
    auto text = [&](const char* key) { return jsonTextMember(request, key).value_or(std::string()); };
    return JoinProfile{.username = text("username"),
                       .name = text("name"),
                       .firstname = text("firstname"),
                       .lastname = text("lastname"),
                       .phonenumber = text("phonenumber"),
                       .email = text("email"),
                       .photo = text("photo"),
                       .homepageurl = text("homepageurl")};
}

void recordJoinRequest(const JoinProfile& profile) {
    std::lock_guard serial(recordingMutex);
    const std::string now = rfc3339Now();
    std::optional<JoinRequest> added;
    std::string refreshedId;
    {
        auto lock = lockStateExclusive();
        int index = indexOfUsername(profile.username);
        if (index >= 0) {
            JoinRequest& entry = joinrequests[static_cast<size_t>(index)];
            entry.Created = now;
            refreshedId = entry.Id;
        } else {
            // Rows are keyed by id: every user's entry gets an id of its own, so that
            // entries of different users never replace one another.
            std::optional<std::string> id = newUuidV4();
            if (!id) {
                logRed("recordJoinRequest: no random id; not recorded: " + profile.username);
                return;
            }
            JoinRequest entry;
            entry.Id = *id;
            entry.Hostname = coreState().hostname;
            entry.Email = profile.email;
            entry.Username = profile.username;
            entry.Name = profile.name;
            entry.Created = now;
            entry.Status = joinRequestRecorded;
            joinrequests.push_back(entry);
            added = std::move(entry);
        }
    }
    Result<> stored = added ? dbUpsertJoinRequest(*added) : dbUpdateJoinRequestCreated(refreshedId, now);
    if (!stored) logRed("recordJoinRequest: " + stored.error().message);
}

std::optional<User> findOrCreateJoiningUser(const JoinProfile& p) {
    if (auto found = findUser(p.username)) return found->user;
    if (p.username.empty()) {
        Log(DEBUG, "findOrCreateJoiningUser: no user is made without a username");
        return std::nullopt;
    }
    return createUser(p.firstname, p.lastname, p.name, p.username, p.email, std::string(joiningUserRole), p.photo,
                      p.phonenumber, p.homepageurl)
        .user;
}
