// The CSV of the PBX's bulk import: comma separators, double quotes around a cell that
// needs them ("" for a quote inside), rows of any length. Reading follows the usual
// rules (blank lines skipped, CR LF read as LF); writing quotes a cell only when it
// holds a comma, a quote or a line break, or begins with a blank, and ends each row
// with a line feed.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace addexts {

using CsvRow = std::vector<std::string>;

// Reads rows one at a time from a text held in memory.
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}
    // The next row; nothing at the end of the text; an error naming the line for a
    // stray or missing quote.
    Result<std::optional<CsvRow>> next();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

// One row as the import file holds it, with its line feed.
std::string csvRowText(const CsvRow& row);

}  // namespace addexts
