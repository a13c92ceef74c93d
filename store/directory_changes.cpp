/*
 * Keeps a process-wide counter that goes up by one when a statement's text contains a watched
 * table name in upper or lower case, however many of the names it contains.
 */
#include "store/directory_changes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

namespace {

std::atomic<uint64_t> generation{1};

// "extensions" covers userextensions too, "users" blockedusers (a harmless extra move).
constexpr std::array<std::string_view, 3> watchedTables{"extensions", "users", "registered"};

bool mentions(std::string_view sql, std::string_view word) {
    auto equalIgnoringCase = [](char a, char b) {
        // Only the SQL character is lowered, so the names in watchedTables must be written in
        // lower case to match.
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    };
    return std::search(sql.begin(), sql.end(), word.begin(), word.end(), equalIgnoringCase) != sql.end();
}

}  // namespace

uint64_t directoryGeneration() { return generation.load(std::memory_order_acquire); }

void noteStatementRan(std::string_view sql) {
    for (std::string_view table : watchedTables)
        if (mentions(sql, table)) {
            generation.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
}
