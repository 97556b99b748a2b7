// Rows of words shown in columns that line up whatever the words' lengths: each column as wide
// as its widest entry, two blanks between columns. A row's last entry is left as it is and
// does not widen its column, so a row may end in a free text.
#pragma once

#include <string>
#include <vector>

namespace lab {

class TextTable {
public:
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    // One line a row, each ending in a new line.
    std::string text() const;

private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace lab
