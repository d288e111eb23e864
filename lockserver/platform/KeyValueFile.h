#pragma once
// Small hand-editable state files: UTF-8 text, one "Key=Value" per line. Blank lines and lines
// starting with "#" are comments; the value is everything after the first "=", as it stands.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using KeyValues = std::map<std::string, std::string>;

// The pairs of the file. Nothing, with error empty, when the file does not exist; nothing,
// with error saying what and where, when it cannot be read, is not UTF-8 text (a 0x00 byte included), has a line without
// "=", repeats a key or names a key outside allowedKeys.
std::optional<KeyValues> ReadKeyValueFile(const std::string& path,
                                          const std::vector<std::string>& allowedKeys,
                                          std::string& error);

// Replaces the file with the pairs in the given order, after the comment line; crash-safe.
// False when it cannot be written. Values must not hold line breaks (they are refused).
bool WriteKeyValueFile(const std::string& path, const std::string& comment,
                       const std::vector<std::pair<std::string, std::string>>& pairs);
