#pragma once
// "Option.ini" access with the rules of the classic Windows profile functions:
// section and key names match without regard to letter case; the file is in GBK;
// writing one key leaves every other line of the file as it was.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class IniFile {
public:
    // Every read opens the file again and reads it as it is then.
    explicit IniFile(std::string path) : path_(std::move(path)) {}

    // The file read once, now: every read of the object returned reads those bytes, by the same
    // rules (a missing or unreadable file reads as missing), so that a group of settings is
    // loaded from one state of the file and with one open. Writes go to the file as any
    // object's do; the object then reads the file as it wrote it.
    static IniFile Snapshot(std::string path);

    const std::string& Path() const { return path_; }

    // The text after the first "=", trimmed of blanks, one pair of enclosing quotation marks
    // dropped, at most 2,047 characters. Missing file, section or key: the default.
    // A present key with an empty value: the empty text.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // The same; cut says whether the value was longer than that and was cut, for a caller to
    // whom a cut value means something else than the one written.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue, bool& cut) const;
    // Decimal with optional sign, or hexadecimal after "0x", "0X" or "$", in the 32-bit range;
    // anything else (empty included) gives the default.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t defaultValue) const;
    // An integer: non-zero is true. Words such as "true" are not integers and give the default.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

    // Replace the key's value where it stands, or add the key at the end of its section, or the
    // section at the end of the file. Throws std::runtime_error("Unable to write to <path>").
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    // Exposed for tests and for other readers of profile-style numbers.
    static bool ParseInteger(const std::string& text, int32_t& value);

    // Told of every read (section, key, the default as text; a flag's as 0 or 1), so that the
    // settings reference can be checked against the keys the program really reads. For that
    // test alone: one observer for the process, set while no other thread reads; empty: none.
    using ReadObserver =
        std::function<void(const std::string& section, const std::string& key, const std::string& defaultValue)>;
    static void ObserveReads(ReadObserver observer);

private:
    std::string Lookup(const std::string& section, const std::string& key,
                       const std::string& defaultValue, bool& cut) const;
    int32_t IntegerAt(const std::string& section, const std::string& key, int32_t defaultValue) const;

    std::string path_;
    bool held_ = false;                    // a snapshot: reads use heldData_
    std::optional<std::string> heldData_;  // the file's bytes; nothing when it could not be read
};
