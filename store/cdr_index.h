// A copy of the PBX's call-detail rows, the columns the call history shows, indexed by
// number and by call: the PBX's table has no index on `src`, so every history request
// would read all of it. The copy is loaded in the background at start-up (the
// statements answer until it is ready), then kept current by reading the rows of the
// last hours again through the table's `calldate` index, at most once a second and
// only when asked; a full reload at a quiet hour lets purged rows go.
//
// The PBX writes a call's rows when the call ends, dated when it began, so a refresh
// rereads every row dated within `TANDREL_CDR_LOOKBACK_MINUTES` of its previous one; a
// call longer than that shows at the next full reload.
//
// The copy compares numbers and call ids as the table's case-insensitive collations
// do for ASCII text; a table holding anything the copy cannot promise to compare or
// print as the statements do (NULLs, other bytes in numbers and ids, dates not written
// as YYYY-MM-DD HH:MM:SS) is left to the statements.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

enum class CdrView { All, Recent, Missed };

// A call as the history lists it: the representative row's columns.
struct CdrCall {
    std::string uniqueid, calldate, clid, src, dst, disposition;
    long long duration = 0, billsec = 0;
};

struct CdrSelection {
    long long total = 0;  // rows of the user's numbers (every row, not every call)
    std::vector<CdrCall> calls;
};

// The view's calls for the numbers, newest first, `limit` calls after `skip`, as the
// history's statements select them; nothing while the copy is not ready.
std::optional<CdrSelection> cdrIndexSelect(const std::vector<std::string>& numbers, CdrView view, long long limit,
                                           long long skip);

// Starts the background load and the quiet-hour reload.
void startCdrIndex();
// Asks for a refresh (a call ended, or a request came): done at once in the background
// unless one ran within the last second.
void noteCdrChanged();

// For tests and benchmarks: a full load, or a refresh of the recent rows, done now;
// forgetting the copy; the copy's size.
Result<> cdrIndexLoadNow();
Result<> cdrIndexRefreshNow();
void cdrIndexDrop();
// While paused the copy is kept current but answers nothing.
void cdrIndexPause(bool paused);
struct CdrIndexSize {
    size_t rows = 0;
    size_t bytes = 0;
};
CdrIndexSize cdrIndexSize();

