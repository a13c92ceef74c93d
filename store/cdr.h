// The call history's statements over the PBX's call-detail table (`cdr`, in the
// database the settings name), for when the copy of it (store/cdr_index.h) cannot
// answer, and the look-ups of the names this system knows for a call's numbers.
//
// A call belongs to a user when the `src` or `dst` of one of its rows is one of the
// user's numbers; the row of the highest `sequence` among those stands for the call.
// The call-detail database's name was checked to be an identifier at start-up; it is
// the only text put into a statement. Every value (numbers, user name, page offsets)
// is bound. The PBX's table is only read.
#pragma once

#include "core/error.h"
#include "store/cdr_index.h"
#include "store/read_rows.h"

#include <string>
#include <string_view>
#include <vector>

// How far back the recent view reaches, and the disposition of an answered call: the
// statements and the copy choose by the same.
inline constexpr int cdrRecentDays = 7;
inline constexpr std::string_view answeredDisposition = "ANSWERED";

// The quoted name of the PBX's call-detail table.
std::string cdrTable();

// The rows of the numbers (every row, not every call); an error when the count cannot
// be read.
Result<long long> dbCountCdrRows(const std::vector<std::string>& numbers);

// The looked-up texts of numbers as the history shows them: the user of the first
// binding of the number, that user's name, and `username`'s own contact name for it;
// each empty when nothing matches.
struct CdrNumberNames {
    std::string username, name, contact;
};
Result<std::vector<CdrNumberNames>> dbCdrNumberNames(const std::string& username,
                                                     const std::vector<std::string>& numbers);

struct CdrCallWithNames {
    CdrCall call;
    CdrNumberNames src, dst;
};

// The view's calls of the numbers, newest first, `limit` calls after `skip`, each with
// the names of its numbers as `username` sees them. A row with a NULL column or a
// duration that is no number is an error of its own.
Result<ReadRows<CdrCallWithNames>> dbCdrCalls(const std::string& username, const std::vector<std::string>& numbers,
                                             CdrView view, long long limit, long long skip);
