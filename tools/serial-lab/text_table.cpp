/*
 * Lays out the added rows as aligned text in two passes: the first finds each column's width from
 * every entry but a row's last, and the second pads each entry except the last to that width plus
 * two blanks.
 */
#include "tools/serial-lab/text_table.h"

#include <algorithm>

namespace lab {

std::string TextTable::text() const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
        for (std::size_t column = 0; column + 1 < row.size(); ++column) {
            if (widths.size() <= column) widths.resize(column + 1, 0);
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    std::string text;
    for (const auto& row : rows_) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            // Rows {"a","bb","x"} and {"ccc","d"} give widths 3 and 2, because "d" is last in its
            // row, so the lines read "a    bb  x" and "ccc  d".
            if (column + 1 < row.size()) line.append(widths[column] - row[column].size() + 2, ' ');
        }
        // An empty last entry leaves no blanks behind.
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + '\n';
    }
    return text;
}

}  // namespace lab
