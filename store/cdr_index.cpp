#include "store/cdr_index.h"

#include "core/log.h"
#include "core/settings.h"
#include "store/cdr.h"
#include "store/db.h"
#include "store/sql_trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

using namespace sqltrace;

namespace {

using Clock = std::chrono::steady_clock;

// Rows read per statement while loading: a large table is read in slices of the
// `calldate` index, so that no one result holds it all.
constexpr long long loadSliceRows = 20'000;
// A refresh that finds the recent part this large folds it into a full reload, which
// keeps the refresh's own work small.
constexpr size_t recentFoldRows = 50'000;
// Requests use the copy while its last refresh is this recent; an older copy (nobody
// asked for a while) answers nothing until the refresh they trigger is done. During a
// full reload (seconds for millions of rows) the copy in hand answers on, that old.
constexpr auto freshFor = std::chrono::seconds(3);
// A request that finds the copy older waits this long for the refresh it asked for (a
// few milliseconds) before it leaves the answer to the statements, which on a large
// table take seconds and hold a database connection the refresh needs.
constexpr auto staleWait = std::chrono::seconds(2);
// Refreshes come at most this often; the thread keeps refreshing while requests came
// within `activeFor`.
constexpr auto refreshInterval = std::chrono::seconds(1);
constexpr auto activeFor = std::chrono::seconds(60);
// A failed load or refresh (the database away, no call table yet) is tried again after
// this long; a table too large for the copy only after much longer, since finding
// that out reads most of it.
constexpr auto loadRetry = std::chrono::seconds(15);
constexpr auto tooLargeRetry = std::chrono::hours(1);
constexpr std::string_view tooLargeError = "the call table has more rows than TANDREL_CDR_INDEX_MAX_ROWS";
// The full reload that lets purged rows go runs once a day at this local hour.
constexpr int quietHour = 3;
// Texts longer than a length byte holds leave the table to the statements (the PBX's
// columns hold at most 255).
constexpr size_t longestText = 255;

// ---- Dates: YYYYMMDDhhmmss in one number, ordered as the dates ----

std::optional<int64_t> packedDate(std::string_view text) {
    // "2025-10-01 14:03:59"
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    int64_t packed = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16) continue;
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        packed = packed * 10 + (text[i] - '0');
    }
    return packed;
}

std::string dateText(int64_t packed) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(packed / 10000000000),
                  static_cast<int>(packed / 100000000 % 100), static_cast<int>(packed / 1000000 % 100),
                  static_cast<int>(packed / 10000 % 100), static_cast<int>(packed / 100 % 100),
                  static_cast<int>(packed % 100));
    return text;
}

// Calendar arithmetic on the database's local date-times, as its INTERVAL does it.
using Seconds = std::chrono::sys_seconds;

Seconds secondsOf(int64_t packed) {
    using namespace std::chrono;
    const year_month_day day{year{static_cast<int>(packed / 10000000000)},
                             month{static_cast<unsigned>(packed / 100000000 % 100)},
                             std::chrono::day{static_cast<unsigned>(packed / 1000000 % 100)}};
    return sys_days(day) + hours(packed / 10000 % 100) + minutes(packed / 100 % 100) + seconds(packed % 100);
}

int64_t packedOf(Seconds when) {
    using namespace std::chrono;
    const auto days = floor<std::chrono::days>(when);
    const year_month_day day{days};
    const hh_mm_ss time{when - days};
    return ((static_cast<int64_t>(static_cast<int>(day.year())) * 100 + static_cast<unsigned>(day.month())) * 100 +
            static_cast<unsigned>(day.day())) *
               1000000 +
           time.hours().count() * 10000 + time.minutes().count() * 100 + time.seconds().count();
}

// ---- Comparing as the table's collations do ----

// Case-insensitive with trailing spaces ignored, for the ASCII texts the copy accepts.
std::string collationKey(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::string key(text);
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

bool printableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// ---- One part of the copy: rows and their indexes, never changed once built ----

struct Row {
    int64_t calldate;
    int32_t duration, billsec, sequence;
    uint32_t uniqueid, clid, src, dst, disposition;  // places in the text store
};

struct Part {
    std::vector<Row> rows;
    std::string texts;  // each text: a length byte, then its bytes
    std::unordered_map<std::string, std::vector<uint32_t>> byNumber;  // collation key -> rows, ascending
    // Rows ordered by a hash of the collation key of `uniqueid` (then by row), and the
    // hashes in the same order: a call's rows are found by a search of one compact
    // array instead of comparing texts all over the store.
    std::vector<uint32_t> byCall;
    std::vector<uint32_t> callHashes;
    std::vector<uint32_t> callKeys;  // the place of each row's uniqueid key in `texts`

    std::string_view text(uint32_t at) const {
        return std::string_view(texts).substr(at + 1, static_cast<unsigned char>(texts[at]));
    }
    std::string_view callKey(uint32_t row) const { return text(callKeys[row]); }
    static uint32_t callHash(std::string_view key) { return static_cast<uint32_t>(std::hash<std::string_view>{}(key)); }
    size_t bytes() const {
        size_t total = rows.capacity() * sizeof(Row) + texts.capacity() +
                       (byCall.capacity() + callHashes.capacity() + callKeys.capacity()) * sizeof(uint32_t);
        for (const auto& [key, list] : byNumber) total += key.capacity() + list.capacity() * sizeof(uint32_t) + 64;
        return total;
    }
};

// A row as read, before it has a place in a part.
struct RawRow {
    std::string uniqueid, clid, src, dst, disposition;
    int64_t calldate;
    int32_t duration, billsec, sequence;
};

class PartBuilder {
public:
    void add(const RawRow& raw) {
        const auto index = static_cast<uint32_t>(part_.rows.size());
        // The legs of a call share their id, and an id is mostly its own key.
        const uint32_t uniqueid = store(raw.uniqueid, true);
        std::string callKey = collationKey(raw.uniqueid);
        part_.callKeys.push_back(callKey == raw.uniqueid ? uniqueid : store(callKey, true));
        part_.rows.push_back(Row{raw.calldate, raw.duration, raw.billsec, raw.sequence, uniqueid,
                                 store(raw.clid, true), store(raw.src, true), store(raw.dst, true),
                                 store(raw.disposition, true)});
        std::string srcKey = collationKey(raw.src), dstKey = collationKey(raw.dst);
        part_.byNumber[srcKey].push_back(index);
        if (dstKey != srcKey) part_.byNumber[dstKey].push_back(index);
    }
    std::shared_ptr<const Part> finish() {
        std::vector<std::pair<uint32_t, uint32_t>> order(part_.rows.size());  // (hash, row)
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = {Part::callHash(part_.callKey(i)), i};
        std::sort(order.begin(), order.end());
        part_.byCall.resize(order.size());
        part_.callHashes.resize(order.size());
        for (size_t i = 0; i < order.size(); ++i) std::tie(part_.callHashes[i], part_.byCall[i]) = order[i];
        part_.rows.shrink_to_fit();
        part_.callKeys.shrink_to_fit();
        part_.texts.shrink_to_fit();
        shared_.clear();
        return std::make_shared<const Part>(std::move(part_));
    }

private:
    // Texts that repeat (numbers, caller ids, outcomes) are stored once.
    uint32_t store(const std::string& text, bool share) {
        if (share)
            if (auto it = shared_.find(text); it != shared_.end()) return it->second;
        const auto at = static_cast<uint32_t>(part_.texts.size());
        part_.texts += static_cast<char>(static_cast<unsigned char>(text.size()));
        part_.texts += text;
        if (share) shared_.emplace(text, at);
        return at;
    }

    Part part_;
    std::unordered_map<std::string, uint32_t> shared_;
};

// ---- Reading the table ----

// A row the copy can hold, or the reason the table is left to the statements.
Result<RawRow> rawRow(const DbRow& row) {
    auto texts = readTextColumns(row, 9, "cdr");
    if (!texts) return std::unexpected(texts.error());
    std::vector<std::string>& t = *texts;
    auto sequence = row.integer(1), duration = row.integer(6), billsec = row.integer(7);
    auto calldate = packedDate(t[2]);
    if (!sequence || !duration || !billsec || !calldate) return fail("a call row the copy cannot hold: " + t[2]);
    for (size_t i : {0, 3, 4, 5, 8})
        if (t[i].size() > longestText) return fail("a call row with a text longer than the copy holds");
    for (size_t i : {0, 4, 5, 8})
        if (!printableAscii(t[i])) return fail("a call row with a number or id the copy cannot compare");
    return RawRow{std::move(t[0]), std::move(t[3]),  std::move(t[4]), std::move(t[5]), std::move(t[8]), *calldate,
                  static_cast<int32_t>(*duration), static_cast<int32_t>(*billsec), static_cast<int32_t>(*sequence)};
}

constexpr std::string_view rowColumns =
    "SELECT uniqueid, sequence, calldate, clid, src, dst, duration, billsec, disposition FROM ";

// Adds the rows dated from `from` (strictly after it when `after`) and before `until`,
// in date order, in slices; both bounds are optional.
Result<> readRows(PartBuilder& into, std::optional<int64_t> from, std::optional<int64_t> until, size_t& count) {
    bool after = false;
    for (;;) {
        std::string sql = std::string(rowColumns) + cdrTable() + " WHERE 1 = 1";
        DbParams params;
        if (from) {
            sql += after ? " AND calldate > ?" : " AND calldate >= ?";
            params.emplace_back(dateText(*from));
        }
        if (until) {
            sql += " AND calldate < ?";
            params.emplace_back(dateText(*until));
        }
        sql += " ORDER BY calldate LIMIT ?";
        params.emplace_back(loadSliceRows);
        auto rows = dbQuery(sql, params);
        if (!rows) return std::unexpected(rows.error());
        std::vector<RawRow> slice;
        slice.reserve(rows->size());
        for (const DbRow& row : *rows) {
            auto raw = rawRow(row);
            if (!raw) return std::unexpected(raw.error());
            slice.push_back(std::move(*raw));
        }
        if (slice.size() < static_cast<size_t>(loadSliceRows)) {
            for (const RawRow& raw : slice) into.add(raw);
            count += slice.size();
            return {};
        }
        const int64_t last = slice.back().calldate;
        if (slice.front().calldate == last) {
            // One date fills the slice: all its rows at once, then on past it.
            std::string same = std::string(rowColumns) + cdrTable() + " WHERE calldate = ?";
            auto all = dbQuery(same, {dateText(last)});
            if (!all) return std::unexpected(all.error());
            for (const DbRow& row : *all) {
                auto raw = rawRow(row);
                if (!raw) return std::unexpected(raw.error());
                into.add(*raw);
                ++count;
            }
            after = true;
        } else {
            // The last date may go on in the next slice: it is read again there whole.
            for (const RawRow& raw : slice) {
                if (raw.calldate == last) break;
                into.add(raw);
                ++count;
            }
            after = false;
        }
        from = last;
        if (count > static_cast<size_t>(settings().cdrIndexMaxRows))
            return fail(ErrorKind::Refused, std::string(tooLargeError));
    }
}

Result<int64_t> databaseNow() {
    auto rows = dbQuery("SELECT NOW()");
    if (!rows || rows->empty() || !rows->front().text(0)) return fail("the database's time cannot be read");
    auto now = packedDate(*rows->front().text(0));
    if (!now) return fail("the database's time is not a date-time");
    return *now;
}

// ---- The copy in hand ----

struct Copy {
    std::shared_ptr<const Part> old;     // rows dated before `boundary`
    std::shared_ptr<const Part> recent;  // rows dated from `boundary` on
    int64_t boundary = 0;
    int64_t databaseNow = 0;             // the database's time at the last refresh
    Clock::time_point refreshed;         // and ours
    Clock::time_point loaded;
};

std::mutex copyMutex;
std::condition_variable copyPublished;  // with copyMutex: a new copy (or none) is in hand
std::shared_ptr<const Copy> copyInHand;
std::atomic<bool> copyPaused{false};
std::atomic<bool> reloading{false};

std::shared_ptr<const Copy> currentCopy() {
    std::lock_guard lock(copyMutex);
    return copyInHand;
}

void publish(std::shared_ptr<const Copy> copy) {
    std::shared_ptr<const Copy> previous;
    {
        std::lock_guard lock(copyMutex);
        previous = std::exchange(copyInHand, std::move(copy));
    }
    copyPublished.notify_all();
}

bool freshEnough(const Copy& copy) { return reloading || Clock::now() - copy.refreshed <= freshFor; }

// The copy once it is fresh enough to answer, waiting up to staleWait for a refresh;
// nothing when there is none by then.
std::shared_ptr<const Copy> freshCopy() {
    std::unique_lock lock(copyMutex);
    if (!copyInHand) return nullptr;
    if (freshEnough(*copyInHand)) return copyInHand;
    copyPublished.wait_for(lock, staleWait, [] { return !copyInHand || freshEnough(*copyInHand); });
    return copyInHand && freshEnough(*copyInHand) ? copyInHand : nullptr;
}

int64_t lookbackStart(int64_t now) {
    return packedOf(secondsOf(now) - std::chrono::minutes(settings().cdrLookbackMinutes));
}

// Loads and refreshes run one at a time.
std::mutex refreshMutex;

Result<> loadLocked() {
    reloading = true;
    struct Done {
        ~Done() { reloading = false; }
    } done;
    auto now = databaseNow();
    if (!now) return std::unexpected(now.error());
    const auto started = Clock::now();
    const int64_t boundary = lookbackStart(*now);
    PartBuilder old, recent;
    size_t count = 0;
    if (auto read = readRows(old, std::nullopt, boundary, count); !read) return read;
    if (auto read = readRows(recent, boundary, std::nullopt, count); !read) return read;
    auto copy = std::make_shared<Copy>();
    copy->old = old.finish();
    copy->recent = recent.finish();
    copy->boundary = boundary;
    copy->databaseNow = *now;
    copy->refreshed = copy->loaded = started;
    const size_t bytes = copy->old->bytes() + copy->recent->bytes();
    Log(INFO, "cdr copy:", count, "rows loaded in",
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(), "ms,", bytes / 1024,
        "KB,", count ? bytes / count : 0, "bytes a row");
    publish(std::move(copy));
    return {};
}

Result<> refreshLocked() {
    auto copy = currentCopy();
    if (!copy) return loadLocked();
    if (copy->recent->rows.size() > recentFoldRows) return loadLocked();
    auto now = databaseNow();
    if (!now) return std::unexpected(now.error());
    const auto started = Clock::now();
    // Rows dated from here on are read again; the recent ones before it are kept.
    const int64_t from = std::max(copy->boundary, lookbackStart(copy->databaseNow));
    PartBuilder recent;
    const Part& kept = *copy->recent;
    for (const Row& row : kept.rows) {
        if (row.calldate >= from) break;  // the part is in date order
        recent.add(RawRow{std::string(kept.text(row.uniqueid)), std::string(kept.text(row.clid)),
                          std::string(kept.text(row.src)), std::string(kept.text(row.dst)),
                          std::string(kept.text(row.disposition)), row.calldate, row.duration, row.billsec,
                          row.sequence});
    }
    size_t count = copy->old->rows.size();
    if (auto read = readRows(recent, from, std::nullopt, count); !read) return read;
    auto next = std::make_shared<Copy>(*copy);
    next->recent = recent.finish();
    next->databaseNow = *now;
    next->refreshed = started;
    publish(std::move(next));
    return {};
}

// ---- The background thread ----

struct Refresher {
    std::mutex mutex;
    std::condition_variable wake;
    bool asked = false;
    Clock::time_point lastAsked{};
};

Refresher& refresher() {
    static Refresher r;
    return r;
}

int localHour() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour;
}

void keepCopyCurrent() {
    Refresher& r = refresher();
    for (;;) {
        auto copy = currentCopy();
        Result<> done;
        bool loaded = false;
        {
            std::lock_guard lock(refreshMutex);
            loaded = !copy || (localHour() == quietHour && Clock::now() - copy->loaded > std::chrono::hours(2));
            done = loaded ? loadLocked() : refreshLocked();
        }
        if (!done) {
            Log(DEBUG, "cdr copy:", done.error().message, "; the statements answer meanwhile");
            cdrIndexDrop();
            std::this_thread::sleep_for(done.error().kind == ErrorKind::Refused ? tooLargeRetry : loadRetry);
            continue;
        }
        // A full load dates the copy from its start, seconds ago for a large table: the
        // rows that came meanwhile are read at once.
        if (loaded) continue;
        // At most one refresh a second, however often it is asked for.
        std::this_thread::sleep_for(refreshInterval);
        std::unique_lock lock(r.mutex);
        // Idle (nobody asked for a minute): wait until someone does, looking at the
        // clock for the quiet hour's reload now and then.
        r.wake.wait_for(lock, std::chrono::minutes(1),
                        [&] { return r.asked || Clock::now() - r.lastAsked < activeFor; });
        r.asked = false;
    }
}

// ---- Selecting a view ----

struct RowRef {
    const Part* part;
    uint32_t row;
    const Row& get() const { return part->rows[row]; }
};

struct Call {
    std::string_view key;  // collation key of its uniqueid
    int32_t sequence;
    int64_t lastdate;
};

// Every row of the copy whose uniqueid has the key and whose sequence is `sequence`.
void rowsOfCall(const Copy& copy, const Call& call, std::vector<RowRef>& into) {
    for (const Part* part : {copy.old.get(), copy.recent.get()}) {
        auto [begin, end] = std::equal_range(part->callHashes.begin(), part->callHashes.end(), Part::callHash(call.key));
        std::vector<uint32_t> found;
        for (auto it = begin; it != end; ++it) {
            const uint32_t row = part->byCall[static_cast<size_t>(it - part->callHashes.begin())];
            if (part->rows[row].sequence == call.sequence && part->callKey(row) == call.key) found.push_back(row);
        }
        std::sort(found.begin(), found.end());  // table order
        for (uint32_t row : found) into.push_back({part, row});
    }
}

CdrCall callOf(const RowRef& ref) {
    const Row& row = ref.get();
    const Part& part = *ref.part;
    return CdrCall{std::string(part.text(row.uniqueid)), dateText(row.calldate), std::string(part.text(row.clid)),
                   std::string(part.text(row.src)),      std::string(part.text(row.dst)),
                   std::string(part.text(row.disposition)), row.duration, row.billsec};
}

}  // namespace

std::optional<CdrSelection> cdrIndexSelect(const std::vector<std::string>& numbers, CdrView view, long long limit,
                                           long long skip) {
    noteCdrChanged();
    if (copyPaused || skip < 0 || limit < 0) return std::nullopt;
    auto copy = freshCopy();
    if (!copy) return std::nullopt;
    for (const std::string& number : numbers)
        if (!printableAscii(number)) return std::nullopt;

    // The database's time now, as NOW() and CURDATE() would give it.
    const Seconds now = secondsOf(copy->databaseNow) +
                        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - copy->refreshed);
    std::optional<int64_t> from, before;
    if (view == CdrView::Recent) from = packedOf(now - std::chrono::days(cdrRecentDays));
    if (view == CdrView::Missed) {
        // Weeks start on Monday.
        const auto today = std::chrono::floor<std::chrono::days>(now);
        const std::chrono::weekday day{today};
        const auto monday = today - std::chrono::days((day.c_encoding() + 6) % 7);
        from = packedOf(monday);
        before = packedOf(monday + std::chrono::days(7));
    }

    std::vector<std::string> keys;
    for (const std::string& number : numbers) keys.push_back(collationKey(number));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    CdrSelection selection;
    std::unordered_map<std::string_view, Call> calls;
    for (const Part* part : {copy->old.get(), copy->recent.get()}) {
        std::vector<uint32_t> rows;
        for (const std::string& key : keys)
            if (auto it = part->byNumber.find(key); it != part->byNumber.end())
                rows.insert(rows.end(), it->second.begin(), it->second.end());
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());  // src and dst both the user's
        for (uint32_t index : rows) {
            const Row& row = part->rows[index];
            if ((from && row.calldate < *from) || (before && row.calldate >= *before)) continue;
            ++selection.total;
            if (limit == 0) continue;  // the count alone
            std::string_view key = part->callKey(index);
            auto [it, added] = calls.try_emplace(key, Call{key, row.sequence, row.calldate});
            if (!added) {
                it->second.sequence = std::max(it->second.sequence, row.sequence);
                it->second.lastdate = std::max(it->second.lastdate, row.calldate);
            }
        }
    }
    std::vector<Call> ordered;
    ordered.reserve(calls.size());
    for (const auto& [key, call] : calls) ordered.push_back(call);
    auto newestFirst = [](const Call& a, const Call& b) {
        return a.lastdate != b.lastdate ? a.lastdate > b.lastdate : a.key > b.key;
    };

    std::vector<RowRef> rows;
    if (view != CdrView::Missed) {
        // The calls themselves are paged.
        const size_t first = std::min(ordered.size(), static_cast<size_t>(skip));
        const size_t count = std::min(ordered.size() - first, static_cast<size_t>(limit));
        std::partial_sort(ordered.begin(), ordered.begin() + first + count, ordered.end(), newestFirst);
        for (size_t i = first; i < first + count; ++i) rowsOfCall(*copy, ordered[i], rows);
    } else {
        // The outcome is that of the call's own row; the limit counts what remains.
        std::sort(ordered.begin(), ordered.end(), newestFirst);
        const std::string answered = collationKey(answeredDisposition);
        size_t passed = 0;
        for (const Call& call : ordered) {
            std::vector<RowRef> own;
            rowsOfCall(*copy, call, own);
            for (const RowRef& ref : own) {
                if (collationKey(ref.part->text(ref.get().disposition)) == answered) continue;
                if (passed++ < static_cast<size_t>(skip)) continue;
                if (rows.size() < static_cast<size_t>(limit)) rows.push_back(ref);
            }
            if (rows.size() >= static_cast<size_t>(limit)) break;
        }
    }
    selection.calls.reserve(rows.size());
    for (const RowRef& ref : rows) selection.calls.push_back(callOf(ref));
    return selection;
}

void startCdrIndex() {
    if (settings().cdrIndexMaxRows == 0) return;
    static std::once_flag started;
    std::call_once(started, [] { std::thread(keepCopyCurrent).detach(); });
}

void noteCdrChanged() {
    Refresher& r = refresher();
    {
        std::lock_guard lock(r.mutex);
        r.asked = true;
        r.lastAsked = Clock::now();
    }
    r.wake.notify_one();
}

Result<> cdrIndexLoadNow() {
    std::lock_guard lock(refreshMutex);
    return loadLocked();
}

Result<> cdrIndexRefreshNow() {
    std::lock_guard lock(refreshMutex);
    return refreshLocked();
}

void cdrIndexDrop() { publish(nullptr); }

void cdrIndexPause(bool paused) { copyPaused = paused; }

CdrIndexSize cdrIndexSize() {
    auto copy = currentCopy();
    if (!copy) return {};
    return {copy->old->rows.size() + copy->recent->rows.size(), copy->old->bytes() + copy->recent->bytes()};
}
