/*
 * Picks an extension for a user and binds it, creating the number in the PBX when needed. The
 * role's range is read from the shared state; an idle extension marked "td" is tried first, then
 * the range is walked upwards. Both ways of creating a binding hold assignmentMutex from the
 * search to the binding, while the state lock is held only for the lookups. Bound numbers are
 * collected before the state lock is taken, because collecting them takes that lock too.
 */
#include "onboarding/assignment.h"

#include "ami/provisioning.h"
#include "core/log.h"
#include "core/state.h"
#include "core/uuid.h"

#include <charconv>
#include <functional>
#include <mutex>
#include <set>

namespace {

// Held for a whole assignment, PBX creation included: a number chosen by the walk is
// not reserved otherwise, and two joins at once would both pick it.
std::mutex assignmentMutex;

// The whole text must be a number; a minus sign is accepted, but a plus sign or a space is not. So
// "100, 200" fails on its second part and the role gets the fallback range.
std::optional<long long> plainInteger(std::string_view text) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Numbers bound to anyone. Takes the state lock itself.
std::set<std::string> boundNumbers() {
    std::set<std::string> bound;
    for (const UserExtension& binding : allUserExtensions()) bound.insert(binding.Extension);
    return bound;
}

// The accept test runs while the shared state lock is held, so it must not take that lock itself.
// The extension is returned as a copy, which stays valid after the lock is released.
std::optional<Extension> firstReusable(const std::function<bool(const Extension&)>& accept) {
    std::set<std::string> bound = boundNumbers();
    auto lock = lockStateShared();
    for (const Extension& e : extensionsLocked())
        if (e.Source == "td" && !bound.contains(e.Number) && accept(e)) return e;
    return std::nullopt;
}

std::optional<std::string> secretWithoutHyphens() {
    auto uuid = newUuidV4();
    if (!uuid) return std::nullopt;
    std::erase(*uuid, '-');
    return uuid;
}

}  // namespace

std::pair<long long, long long> getExtentionRangeByRole(const std::string& roleid) {
    constexpr std::pair<long long, long long> fallback{100, 10000};
    std::string range;
    {
        auto lock = lockStateShared();
        const auto& ranges = coreState().extension_range;
        auto it = ranges.find(roleid);
        if (it == ranges.end()) return fallback;
        range = it->second;
    }
    size_t comma = range.find(',');
    if (comma == std::string::npos) return fallback;
    // Anything after a second comma is ignored: "200,299,x" gives 200 and 299. The order of the
    // two is not checked; a first number above the last makes the walk find nothing.
    size_t secondEnd = range.find(',', comma + 1);
    std::string_view text = range;
    auto first = plainInteger(text.substr(0, comma));
    auto last = plainInteger(text.substr(comma + 1, secondEnd == std::string::npos ? std::string_view::npos
                                                                                    : secondEnd - comma - 1));
    if (!first || !last) return fallback;
    return {*first, *last};
}

std::optional<Extension> findReuseExtensionByRole(const std::string& roleid) {
    auto [first, last] = getExtentionRangeByRole(roleid);
    return firstReusable([first, last](const Extension& e) {
        auto n = plainInteger(e.Number);
        return n && *n >= first && *n <= last;
    });
}

std::optional<Extension> findReuseExtension() {
    return firstReusable([](const Extension&) { return true; });
}

std::optional<UserExtension> createUserExtensionForUser(const User& user) {
    Log(DEBUG, "createUserExtensionForUser", user.Username, "role", user.Roleid);
    std::lock_guard serial(assignmentMutex);
    if (auto reusable = findReuseExtensionByRole(user.Roleid))
        return createUserExtension(user.Username, reusable->Number);

    auto [first, last] = getExtentionRangeByRole(user.Roleid);
    std::optional<std::string> missing;
    {
        std::set<std::string> bound = boundNumbers();
        auto lock = lockStateShared();
        // Stops at the first number that is missing from the directory or bound to nobody. With
        // the range 200 to 205, 200 and 201 bound and 202 missing, 202 is created even if 203 is
        // free. Both ends are included.
        for (long long n = first; n <= last; ++n) {
            std::string number = std::to_string(n);
            if (!findExtensionLocked(number)) {
                missing = number;
                break;
            }
            if (!bound.contains(number)) {
                // The state lock is released before the binding is made; assignmentMutex stays
                // held, so another assignment cannot pick the same number in between.
                lock.unlock();
                return createUserExtension(user.Username, number);
            }
        }
    }
    if (!missing) {
        Log(DEBUG, "createUserExtensionForUser: range", first, "-", last, "is full");
        return std::nullopt;
    }
    auto secret = newUuidV4();
    if (!secret) {
        logRed("createUserExtensionForUser: no random secret");
        return std::nullopt;
    }
    // Runs without the state lock, so a slow PBX delays other assignments but not the readers of
    // the state. The number is bound only after the PBX call has succeeded.
    if (!amiAddPJSIPExtension(amiSession(), *missing, *secret, user.Name)) {
        logRed("createUserExtensionForUser: the PBX did not create " + *missing);
        return std::nullopt;
    }
    return createUserExtension(user.Username, *missing);
}

std::optional<UserExtension> createUserExtensionIfNeeded(const User& user, const std::string& number) {
    std::lock_guard serial(assignmentMutex);
    if (!findExtension(number)) {
        auto secret = secretWithoutHyphens();
        if (!secret) {
            logRed("createUserExtensionIfNeeded: no random secret");
            return std::nullopt;
        }
        amiAddPJSIPExtension(amiSession(), number, *secret, user.Name);
        // The directory decides, not the result of the PBX call: the number is bound only if it
        // can be found there now.
        if (!findExtension(number)) return std::nullopt;
    }
    return createUserExtension(user.Username, number);
}

void assignExtension(const Extension& extension, const std::string& username) {
    appendUserExtension(UserExtension{username, extension.Number, "", ""});
    // The binding is already in memory at this point. A failed write is logged and the binding in
    // memory stays.
    if (auto stored = dbUpsertUserExtension(username, extension.Number, "", ""); !stored)
        logRed("assignExtension: " + stored.error().message);
}
