/*
 * Reads and writes small Key=Value files whole: one bad line makes the reader refuse the entire
 * file instead of returning part of it. The reader checks the bytes as text, then walks them line
 * by line into a map. The writer builds the full text in memory before the file is replaced.
 */
#include "platform/KeyValueFile.h"

#include <algorithm>

#include "platform/FileIo.h"
#include "platform/Utf8Check.h"

std::optional<KeyValues> ReadKeyValueFile(const std::string& path,
                                          const std::vector<std::string>& allowedKeys,
                                          std::string& error)
{
    error.clear();
    bool failed = false;
    std::string why;
    std::optional<std::string> data = ReadRegularFile(path, kMaxKeyValueFileBytes, failed, why);
    if (!data) {
        if (failed) error = path + ": " + why;
        return std::nullopt;
    }
    if (!IsValidUtf8(*data) || data->find('\0') != std::string::npos) {
        error = path + ": not UTF-8 text";
        return std::nullopt;
    }
    KeyValues values;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < data->size()) {
        size_t end = data->find('\n', pos);
        if (end == std::string::npos) end = data->size();
        std::string line = data->substr(pos, end - pos);
        // Without a final line break this lands one past the size, which ends the loop.
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a "#" in the first column makes a comment; an indented one is parsed as a pair.
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
        const std::string where = path + " line " + std::to_string(lineNo);
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = where + ": no \"=\"";
            return std::nullopt;
        }
        // The key is not trimmed: "Port =1" yields "Port ", which does not match an allowed
        // "Port".
        std::string key = line.substr(0, eq);
        if (std::find(allowedKeys.begin(), allowedKeys.end(), key) == allowedKeys.end()) {
            error = where + ": unknown key \"" + key + "\"";
            return std::nullopt;
        }
        if (!values.emplace(key, line.substr(eq + 1)).second) {
            error = where + ": \"" + key + "\" given twice";
            return std::nullopt;
        }
    }
    return values;
}

bool WriteKeyValueFile(const std::string& path, const std::string& comment,
                       const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string data = "# " + comment + "\n";
    for (const auto& [key, value] : pairs) {
        // A line break would start a new line on reading; returning here leaves the existing file
        // untouched.
        if (value.find_first_of("\r\n") != std::string::npos) return false;
        data += key + "=" + value + "\n";
    }
    return ReplaceFileEntry(path, data, 0600);
}
