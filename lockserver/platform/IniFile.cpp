/*
 * Reads and edits settings in an INI file whose bytes are GBK, while callers pass and receive
 * UTF-8. A read takes the file, or the copy held by a snapshot, splits it into lines, finds the
 * key, then unquotes, converts and caps the value. A write reads the file afresh, changes or
 * inserts lines and replaces the whole file, leaving the other lines' text as it was. Public reads
 * first report to one observer shared by the whole process.
 */
#include "platform/IniFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/FileIo.h"
#include "platform/GbkCodec.h"

namespace {

// Counted in characters of the converted UTF-8 text, not in bytes of the file.
constexpr size_t kMaxValueChars = 2047;

// One line of the file as it stands: its bytes without the line break, and the break itself
// ("\r\n", "\n", a lone "\r", or nothing for a last line without one).
struct Line {
    std::string text;
    std::string eol;
};

// Joining text and eol of the lines in order gives back the input byte for byte, which WriteString
// relies on. "a\r\n\nb" becomes "a" with CR LF, an empty line with LF, and "b" with no break.
std::vector<Line> SplitLines(const std::string& data)
{
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back({data.substr(pos), ""});
            break;
        }
        size_t next = end + 1;
        if (data[end] == '\r' && next < data.size() && data[next] == '\n') ++next;
        lines.push_back({data.substr(pos, end - pos), data.substr(end, next - end)});
        pos = next;
    }
    return lines;
}

// Both blanks lie below 0x40, where a GBK second byte cannot be, so trimming raw GBK does not cut
// a character in half.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool HasNonAscii(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Names are compared in UTF-8, where an ASCII byte never sits inside a multi-byte character
// (unlike GBK, whose second bytes may look like ASCII letters).
std::string NameToUtf8(std::string_view gbk)
{
    // A plain ASCII name reads the same in both encodings, which spares opening a converter for
    // each line compared.
    return HasNonAscii(gbk) ? GbkToUtf8(gbk) : std::string(gbk);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case is ignored for ASCII letters alone; other characters must match byte for byte.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// The section name of a "[name]" line, or nothing when the line is not a section header.
std::optional<std::string_view> SectionName(std::string_view line)
{
    line = Trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Text after the "]" is ignored, so "[ A ] x" names "A". "[]" yields an empty name, which
    // still counts as a header and ends the section before it.
    return Trim(line.substr(1, close - 1));
}

// The raw key of a "key=value" line, or nothing when the line holds no "=".
std::optional<std::string_view> KeyName(std::string_view line)
{
    // The first "=" divides the line, so "a=b=c" has the key "a". A ";" has no special meaning:
    // ";a=1" has the key ";a" and so does not match "a".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Trim(line.substr(0, eq));
}

bool IsSection(const Line& line, const std::string& section)
{
    auto name = SectionName(line.text);
    return name && SameName(NameToUtf8(*name), section);
}

bool IsKey(const Line& line, const std::string& key)
{
    // A header such as "[a=b]" also holds an "=" and must not be taken for a key.
    if (SectionName(line.text)) return false;
    auto name = KeyName(line.text);
    return name && SameName(NameToUtf8(*name), key);
}

// Index of the first line holding the key inside the first section of that name; a later
// section of the same name is never read or written.
std::optional<size_t> FindKey(const std::vector<Line>& lines, const std::string& section,
                              const std::string& key)
{
    // Lines before the first header belong to no section and are passed over.
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (SectionName(lines[i].text)) {
            if (inSection) return std::nullopt;
            inSection = IsSection(lines[i], section);
            continue;
        }
        if (inSection && IsKey(lines[i], key)) return i;
    }
    return std::nullopt;
}

// Cuts the text after maxChars characters, never inside a character; cut tells whether it did.
std::string CapCharacters(std::string text, size_t maxChars, bool& cut)
{
    cut = false;
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are not counted, so the limit is tested where a character starts.
        // With maxChars 2, "aéb" is cut at the "b", byte 3, while "aé" stays whole with cut false.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == maxChars) {
            text.resize(i);
            cut = true;
            break;
        }
        ++chars;
    }
    return text;
}

bool HexDigit(char c, uint32_t& digit)
{
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    return true;
}

// Hexadecimal digits up to FFFFFFFF; the 32 bits are taken as a signed value, so "0xFFFFFFFF"
// reads as -1, the way the classic profile and string-to-integer functions read it.
bool ParseHex(std::string_view digits, int32_t& value)
{
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (char c : digits) {
        uint32_t d;
        if (!HexDigit(c, d)) return false;
        v = v * 16 + d;
        // Checked after each digit, so v stays below 2^32 before the next multiplication and
        // cannot overflow 64 bits; leading zeros do no harm.
        if (v > 0xFFFFFFFFull) return false;
    }
    value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

bool ParseDecimal(std::string_view text, int32_t& value)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // The bound is one above INT32_MAX, to let the magnitude of -2147483648 through; the range
        // check after the sign is applied refuses +2147483648.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool HasLineBreak(std::string_view s)
{
    // The explicit length 3 keeps the NUL in the set; without it the view would end before that
    // character.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

IniFile IniFile::Snapshot(std::string path)
{
    IniFile ini(std::move(path));
    bool failed = false;
    // The outcome in failed is not passed on: a file that is missing or cannot be read leaves
    // heldData_ empty, and later reads return their defaults.
    ini.heldData_ = ReadAll(ini.path_, failed);
    // Tells a snapshot of a missing file from an object that holds nothing, so the lookup does not
    // go back to the disk.
    ini.held_ = true;
    return ini;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const
{
    bool cut = false;
    return ReadString(section, key, defaultValue, cut);
}

namespace {

IniFile::ReadObserver& Observer()
{
    // Created on first use, so it is ready even for a read made while other static objects are
    // being set up. It has no lock: set the observer before other threads start reading.
    static IniFile::ReadObserver observer;
    return observer;
}

void TellRead(const std::string& section, const std::string& key, const std::string& defaultValue)
{
    if (Observer()) Observer()(section, key, defaultValue);
}

}  // namespace

void IniFile::ObserveReads(ReadObserver observer)
{
    // An empty observer switches the reporting off, as TellRead tests it before the call.
    Observer() = std::move(observer);
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue, bool& cut) const
{
    TellRead(section, key, defaultValue);
    return Lookup(section, key, defaultValue, cut);
}

// Does the work of a read without telling the observer, so that the integer and boolean reads are
// reported once, with their own default rather than the empty one used inside.
std::string IniFile::Lookup(const std::string& section, const std::string& key,
                            const std::string& defaultValue, bool& cut) const
{
    cut = false;
    std::optional<std::string> read;
    if (!held_) {
        bool failed = false;
        read = ReadAll(path_, failed);
    }
    // Refers to the held text or the text just read without copying it. Without a snapshot the
    // file is read anew for each lookup, so changes made on disk are seen.
    const std::optional<std::string>& data = held_ ? heldData_ : read;
    if (!data) return defaultValue;
    auto lines = SplitLines(*data);
    auto index = FindKey(lines, section, key);
    // A default is returned as given, without the cap. A key that is present with nothing after
    // the "=" yields an empty string instead of the default.
    if (!index) return defaultValue;

    std::string_view text = lines[*index].text;
    // The "=" is certain to be there, because FindKey matched this line through KeyName.
    std::string_view value = Trim(text.substr(text.find('=') + 1));
    // One matching pair of quotes is removed after trimming, so blanks inside the quotes survive.
    // The size check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
    return CapCharacters(GbkToUtf8(value), kMaxValueChars, cut);
}

int32_t IniFile::ReadInteger(const std::string& section, const std::string& key,
                             int32_t defaultValue) const
{
    TellRead(section, key, std::to_string(defaultValue));
    return IntegerAt(section, key, defaultValue);
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const
{
    TellRead(section, key, defaultValue ? "1" : "0");
    // Any number other than 0 reads as true; a word such as "true" is not a number and gives the
    // default.
    return IntegerAt(section, key, defaultValue ? 1 : 0) != 0;
}

int32_t IniFile::IntegerAt(const std::string& section, const std::string& key, int32_t defaultValue) const
{
    bool cut = false;
    int32_t value = 0;
    // The empty default does not parse as a number, so a missing key, an empty value and
    // unreadable digits all lead to defaultValue.
    return ParseInteger(Lookup(section, key, "", cut), value) ? value : defaultValue;
}

bool IniFile::ParseInteger(const std::string& text, int32_t& value)
{
    std::string_view s = text;
    // "0x1F" and "$1F" both give 31. A sign before the prefix is not accepted: "-0x1F" goes to
    // ParseDecimal, which stops at the "x".
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return ParseHex(s.substr(2), value);
    if (!s.empty() && s[0] == '$') return ParseHex(s.substr(1), value);
    return ParseDecimal(s, value);
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    const std::string failure = "Unable to write to " + std::filesystem::absolute(path_).string();
    // A line break inside a name or value would turn into lines of its own in the file.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) throw std::runtime_error(failure);

    bool failed = false;
    // Read from disk even when a snapshot is held, so that changes made to the file since then are
    // not overwritten by the older copy.
    auto data = ReadAll(path_, failed);
    // A file that exists but cannot be read must stop here; taken as empty, it would be replaced
    // by the new key alone. A missing file is no failure and starts from no lines.
    if (failed) throw std::runtime_error(failure);
    auto lines = SplitLines(data.value_or(""));

    // New lines follow the file's own style; a new file gets CR LF.
    std::string eol = "\r\n";
    // LF is chosen when the file has LF and no CR LF at all; a file that mixes them gets CR LF for
    // new lines.
    if (data && data->find('\n') != std::string::npos && data->find("\r\n") == std::string::npos)
        eol = "\n";
    const std::string gbkKey = Utf8ToGbk(key);
    const std::string gbkValue = Utf8ToGbk(value);

    auto insertAfter = [&](size_t index, std::vector<Line> added) {
        // A last line without a break needs one first, or "a=1" and a new "b=2" would run together
        // as "a=1b=2".
        if (lines[index].eol.empty()) lines[index].eol = eol;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index) + 1, added.begin(), added.end());
    };

    if (auto index = FindKey(lines, section, key)) {
        // Keep the key as it is spelled in the file.
        Line& line = lines[*index];
        // The line keeps its own break; blanks around the key and any quotes around the old value
        // are dropped.
        line.text = std::string(*KeyName(line.text)) + "=" + gbkValue;
    } else {
        std::optional<size_t> header;
        for (size_t i = 0; i < lines.size() && !header; ++i)
            if (IsSection(lines[i], section)) header = i;
        Line keyLine{gbkKey + "=" + gbkValue, eol};
        if (header) {
            // The new key goes after the section's last key line, ahead of blank lines that
            // separate it from the next header, or right below the header when the section has no
            // keys.
            size_t last = *header;
            for (size_t i = *header + 1; i < lines.size() && !SectionName(lines[i].text); ++i)
                if (KeyName(lines[i].text)) last = i;
            insertAfter(last, {keyLine});
        } else {
            Line headerLine{"[" + Utf8ToGbk(section) + "]", eol};
            // An empty file is a case of its own, since lines.size() - 1 would wrap around and
            // there is no line to insert after.
            if (lines.empty()) lines = {headerLine, keyLine};
            else insertAfter(lines.size() - 1, {headerLine, keyLine});
        }
    }

    std::string out;
    for (const auto& line : lines) out += line.text + line.eol;
    if (!ReplaceFile(path_, out)) throw std::runtime_error(failure);
    // Updated once the file has been replaced, so a snapshot sees its own writes and a failed
    // write leaves it as it was.
    if (held_) heldData_ = std::move(out);
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value)
{
    // Plain decimal with a leading "-" where needed, which ParseDecimal reads back over the whole
    // int32_t range.
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value)
{
    WriteString(section, key, value ? "1" : "0");
}
