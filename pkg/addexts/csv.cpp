/*
 * Turns CSV text into rows and rows back into text. The reader yields one row per call and keeps
 * its position and line count between calls, so rows come in file order and a row may span several
 * lines. After a parse error the position is left inside the broken row, so reading should stop
 * there.
 */
#include "pkg/addexts/csv.h"

namespace addexts {

namespace {

// A leading space or tab is quoted as well, so that readers which trim cells keep it.
bool needsQuotes(std::string_view cell) {
    if (cell.empty()) return false;
    if (cell.front() == ' ' || cell.front() == '\t') return true;
    return cell.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

Result<std::optional<CsvRow>> CsvReader::next() {
    // Blank lines are no rows.
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_.substr(pos_, 2) == "\r\n")) {
        pos_ += text_[pos_] == '\n' ? 1 : 2;
        ++line_;
    }
    if (pos_ >= text_.size()) return std::nullopt;

    CsvRow row;
    // An unclosed quote swallows the rest of the text, so that error names the line where the row
    // began.
    const int rowLine = line_;
    for (;;) {
        std::string cell;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size())
                    return fail("parse error on line " + std::to_string(rowLine) +
                                ": extraneous or missing \" in quoted-field");
                char c = text_[pos_++];
                if (c == '"') {
                    if (pos_ < text_.size() && text_[pos_] == '"') {
                        cell += '"';
                        ++pos_;
                        continue;
                    }
                    break;
                }
                if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') continue;  // CR LF inside: LF
                if (c == '\n') ++line_;
                cell += c;
            }
            // Only a comma, a line end or the end of the text may follow a closing quote.
            bool endsCell = pos_ >= text_.size() || text_[pos_] == ',' || text_[pos_] == '\n' ||
                            text_.substr(pos_, 2) == "\r\n";
            if (!endsCell)
                return fail("parse error on line " + std::to_string(line_) +
                            ": extraneous or missing \" in quoted-field");
        } else {
            while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n') {
                // A CR without an LF is ordinary cell text.
                if (text_[pos_] == '\r' && text_.substr(pos_, 2) == "\r\n") break;
                if (text_[pos_] == '"')
                    return fail("parse error on line " + std::to_string(line_) + ": bare \" in non-quoted-field");
                cell += text_[pos_++];
            }
        }
        row.push_back(std::move(cell));
        // A comma promises another cell, even at the end of the text: "a," gives "a" and an empty
        // cell.
        if (pos_ < text_.size() && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        if (pos_ < text_.size()) {
            pos_ += text_[pos_] == '\n' ? 1 : 2;
            ++line_;
        }
        return row;
    }
}

// Quotes inside a quoted cell are doubled: a"b is written as "a""b". Each row ends in a bare LF.
std::string csvRowText(const CsvRow& row) {
    std::string text;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) text += ',';
        const std::string& cell = row[i];
        if (!needsQuotes(cell)) {
            text += cell;
            continue;
        }
        text += '"';
        for (char c : cell) {
            if (c == '"') text += '"';
            text += c;
        }
        text += '"';
    }
    return text + '\n';
}

}  // namespace addexts
