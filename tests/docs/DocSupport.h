#pragma once
// Reading the project's Markdown documents in tests: fenced blocks with their info strings,
// table rows under a heading, and the texts in backticks of a table cell.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

inline std::string DocText(const std::string& relativePath)
{
    return ReadFileBytes(std::string(SOURCE_DIR) + "/" + relativePath);
}

inline std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A fenced block: its info string split into words, its text (lines joined with "\n").
struct Block {
    int line = 0;
    std::vector<std::string> info;
    std::string text;

    std::string Role() const { return info.size() > 1 ? info[1] : ""; }
};

// A fence may be indented (a block inside a list item): its lines lose that indentation.
inline std::vector<Block> FencedBlocks(const std::string& markdown)
{
    std::vector<Block> blocks;
    std::istringstream in(markdown);
    std::string line;
    int number = 0;
    bool open = false;
    bool first = true;
    size_t indent = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t blanks = line.find_first_not_of(' ');
        if (blanks != std::string::npos && line.compare(blanks, 3, "```") == 0) {
            if (open) {
                open = false;
            } else {
                blocks.push_back({number, Words(line.substr(blanks + 3)), ""});
                open = true;
                first = true;
                indent = blanks;
            }
            continue;
        }
        if (!open) continue;
        if (!first) blocks.back().text += "\n";
        blocks.back().text += line.substr(std::min(indent, line.find_first_not_of(' ') == std::string::npos
                                                               ? line.size()
                                                               : line.find_first_not_of(' ')));
        first = false;
    }
    return blocks;
}

// The cells of a table row ("| a | b |"), trimmed; a "\|" stays inside its cell.
inline std::vector<std::string> Cells(const std::string& row)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (row[i] == '|') {
            const size_t b = cell.find_first_not_of(' ');
            const size_t e = cell.find_last_not_of(' ');
            cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return cells;
}

// Rows of the tables that follow each "## " heading, keyed by the heading's text: the header
// row and the separator row left out.
struct SectionRows {
    std::string heading;
    int line = 0;
    std::vector<std::string> cells;
};

inline std::vector<SectionRows> TableRows(const std::string& markdown)
{
    std::vector<SectionRows> rows;
    std::istringstream in(markdown);
    std::string line;
    std::string heading;
    bool inFence = false;
    bool headerSeen = false;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("```", 0) == 0) inFence = !inFence;
        if (inFence) continue;
        if (line.rfind("#", 0) == 0) {
            heading = line.substr(line.find(' ') + 1);
            headerSeen = false;
            continue;
        }
        if (line.rfind("|", 0) != 0) {
            headerSeen = false;
            continue;
        }
        if (!headerSeen) {  // the header row; the separator row follows
            headerSeen = true;
            continue;
        }
        if (line.rfind("|---", 0) == 0 || line.rfind("| ---", 0) == 0) continue;
        rows.push_back({heading, number, Cells(line)});
    }
    return rows;
}

// The texts between backticks in a cell, in order.
inline std::vector<std::string> CodeSpans(const std::string& cell)
{
    std::vector<std::string> spans;
    size_t at = 0;
    while ((at = cell.find('`', at)) != std::string::npos) {
        const size_t end = cell.find('`', at + 1);
        if (end == std::string::npos) break;
        spans.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return spans;
}
