#include "ami/config_sync.h"

#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "store/extensions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto replyLimit = std::chrono::seconds(5);
constexpr auto statementLimit = std::chrono::seconds(5);
constexpr auto syncLimit = std::chrono::seconds(60);

std::mutex syncMutex;  // one sync at a time, for its whole run
// The stamp has one-second resolution: numbers stored under the last stamp, so that a
// sync in the same second can still remove what the one before it wrote.
std::string lastStamp;               // guarded by syncMutex
std::set<std::string> storedUnderLastStamp;  // guarded by syncMutex

// Remembers the numbers a sync stored under `stamp` without deleting the rest: with an
// earlier sync in the same second, both syncs' numbers now carry this stamp.
void keepStoredUnder(const std::string& stamp, std::set<std::string> stored) {
    if (stamp == lastStamp) stored.insert(storedUnderLastStamp.begin(), storedUnderLastStamp.end());
    storedUnderLastStamp = std::move(stored);
    lastStamp = stamp;
}

std::string traceOfTable() {
    std::string text;
    for (const Extension& e : allExtensions()) text += e.Number + "=" + e.Displayname + "; ";
    return text;
}

DbContext statementContext(Clock::time_point syncDeadline) {
    return DbContext{std::min(Clock::now() + statementLimit, syncDeadline)};
}

}  // namespace

namespace {

// The custom endpoint file holds the extensions this server provisions; the PBX
// includes it beside pjsip.endpoint.conf, not from it.
constexpr const char* endpointFile = "pjsip.endpoint.conf";
constexpr const char* customEndpointFile = "pjsip.endpoint_custom.conf";
// What the PBX answers for a configuration file that does not exist.
constexpr std::string_view noSuchFile = "File requires escalated privileges";

enum class Fetch { Done, Missing, Failed };

// Asks the PBX for one file's sections; traces every failure.
Fetch fetchSections(const AmiSession& session, const char* file, Json& sections) {
    auto reply = session->sendAction("GetConfigJSON", {{"Filename", file}},
                                     {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(replyLimit)});
    if (!reply) {
        if (amiTimedOut(reply.error())) Log(DEBUG, "AMI GetConfigJSON timed out");
        else Log(DEBUG, "amiGetConfigJson: send failed:", reply.error().message);
        return Fetch::Failed;
    }
    auto jsonText = reply->response.find("JSON");
    if (!jsonText) {
        Log(DEBUG, "could not extract JSON from AMI response");
        return reply->response.value("Message") == noSuchFile ? Fetch::Missing : Fetch::Failed;
    }
    auto parsed = parseJson(strictJsonText(*jsonText));
    if (!parsed || !parsed->is_object()) {
        Log(DEBUG, "amiGetConfigJson: the JSON of", file, "is not an object");
        return Fetch::Failed;
    }
    sections = std::move(*parsed);
    return Fetch::Done;
}

}  // namespace

void amiGetConfigJson(const AmiSession& session) {
    std::lock_guard serial(syncMutex);
    if (!session) {
        Log(DEBUG, "amiGetConfigJson: no AMI session");
        return;
    }
    Json main;
    if (fetchSections(session, endpointFile, main) != Fetch::Done) return;
    // Without the custom file's sections the PBX's endpoints are only partly known:
    // the sync then refreshes what it saw and deletes nothing.
    Json custom = Json::object();
    Fetch customFetch = fetchSections(session, customEndpointFile, custom);
    bool complete = customFetch != Fetch::Failed;
    if (!complete) Log(DEBUG, "amiGetConfigJson:", customEndpointFile, "unavailable; nothing is deleted");
    Json sections = std::move(main);
    for (auto& [name, section] : custom.items())
        if (!sections.contains(name)) sections[name] = std::move(section);

    const std::string stamp = rfc3339Now();
    const auto deadline = Clock::now() + syncLimit;
    std::set<std::string> synced;
    std::vector<std::string> unwritten;  // still the PBX's: never deleted as stale by this pass
    for (const auto& [name, section] : sections.items()) {
        if (Clock::now() >= deadline) {
            Log(DEBUG, "batch canceled:", "context deadline exceeded");
            return keepStoredUnder(stamp, std::move(synced));
        }
        if (!section.is_object()) {
            Log(DEBUG, "Unexpected value for key:", name);
            continue;
        }
        auto callerId = section.find("callerid");
        std::string displayname =
            callerId != section.end() && callerId->is_string() ? callerId->get<std::string>() : std::string();

        Extension copy;
        bool existed;
        {
            auto lock = lockStateExclusive();
            Extension* extension = findExtensionLocked(name);
            existed = extension != nullptr;
            if (!extension) {
                // As the row the upsert creates holds it (the column's default), so that
                // memory answers as a reload of the row would.
                Extension added;
                added.Number = name;
                added.Public = "no";
                extension = &appendExtensionLocked(std::move(added));
            }
            extension->Displayname = displayname;
            extension->Ver = stamp;
            copy = *extension;
        }
        synced.insert(name);
        if (auto stored = dbUpsertExtension(statementContext(deadline), copy); !stored) {
            unwritten.push_back(name);
            char line[512];
            std::snprintf(line, sizeof line, existed ? "upsert (existing) failed for %s: %s"
                                                     : "upsert (new) failed for %s: %s",
                          name.c_str(), stored.error().message.c_str());
            Log(DEBUG, line);
        }
    }

    Result<> deleted = complete ? dbDeleteExtensionsWithOldVersion(DbContext{deadline}, stamp, unwritten)
                                : fail("skipped: the custom endpoint file could not be read");
    if (!deleted) {
        Log(DEBUG, "dbDeleteExtensionsWithOldVersion:", deleted.error().message);
        keepStoredUnder(stamp, std::move(synced));
    } else {
        // Rows of an earlier sync in this same second carry this stamp too.
        if (stamp == lastStamp)
            for (const std::string& number : storedUnderLastStamp)
                if (!synced.contains(number)) (void)dbDeleteExtension(number);
        // What left the PBX leaves memory too, so nothing offers or binds it any more.
        {
            auto lock = lockStateExclusive();
            eraseExtensionsLocked([&](const Extension& e) { return !synced.contains(e.Number); });
        }
        lastStamp = stamp;
        storedUnderLastStamp = std::move(synced);
    }
    Log(DEBUG, "amiGetConfigJson: extensions:", traceOfTable());
}
