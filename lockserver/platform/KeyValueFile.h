#pragma once
// Small hand-editable state files: UTF-8 text, one "Key=Value" per line. Blank lines and lines
// starting with "#" are comments; the value is everything after the first "=", as it stands.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using KeyValues = std::map<std::string, std::string>;

// Larger is no hand-edited state file.
constexpr size_t kMaxKeyValueFileBytes = 64 * 1024;

// The pairs of the file. Nothing, with error empty, when the file does not exist; nothing,
// with error saying what and where, when it cannot be read, is no regular file (a link, FIFO
// or device included) or is larger than kMaxKeyValueFileBytes, is not UTF-8 text (a 0x00 byte
// included), has a line without "=", repeats a key or names a key outside allowedKeys.
std::optional<KeyValues> ReadKeyValueFile(const std::string& path,
                                          const std::vector<std::string>& allowedKeys,
                                          std::string& error);

// Replaces the file with the pairs in the given order, after the comment line; crash-safe.
// A link or other entry of that name is replaced, never written through; a new file is 0600,
// as such a file may hold a password. False when it cannot be written. Values must not hold
// line breaks (they are refused).
bool WriteKeyValueFile(const std::string& path, const std::string& comment,
                       const std::vector<std::pair<std::string, std::string>>& pairs);
