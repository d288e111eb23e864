// The settings reference docs/settings.md against the program's own settings: every key that
// the program reads is in the table of its section with the default the program uses, and every
// key in the tables is one the program reads.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "DocSupport.h"
#include "doorlock/OptionUnit.h"
#include "fias/FiasOptionUnit.h"
#include "member/BaseMemberUnit.h"
#include "platform/IniFile.h"
#include "police/BasePoliceUnit.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"

namespace {

using Key = std::pair<std::string, std::string>;  // section, key

// Every key the settings of every kind read, with its default, from a file that has none.
std::map<Key, std::string> KeysTheProgramReads()
{
    TempDir dir;
    const std::string ini = dir.File("Option.ini");
    // The FIAS settings look at the rest of their section only with a host: one is given, and
    // its own read is told like the others.
    WriteFileBytes(ini, "[FiasOption]\r\nPmsHost=192.0.2.1\r\n");
    std::map<Key, std::string> read;
    IniFile::ObserveReads([&read](const std::string& section, const std::string& key,
                                  const std::string& defaultValue) {
        read[{section, key}] = defaultValue;
    });
    TLogFile log(dir.File("test.LOG"));
    TSysOption(ini).Load();
    TOption(ini).Load();
    TFiasOption(ini).Load();
    CreateMemberDevice(ini, dir.Path().string() + "/", log);
    CreatePoliceDevice(ini, dir.Path().string() + "/", log);
    IniFile::ObserveReads({});
    return read;
}

// The keys of the reference's tables under "## `[Section]`" headings, with their documented
// defaults ("" for "(empty)").
std::map<Key, std::string> KeysTheReferenceNames(std::vector<std::string>& problems)
{
    std::map<Key, std::string> documented;
    for (const SectionRows& row : TableRows(DocText("docs/settings.md"))) {
        const std::vector<std::string> heading = CodeSpans(row.heading);
        if (heading.size() != 1 || heading[0].size() < 3 || heading[0].front() != '[') continue;
        const std::string section = heading[0].substr(1, heading[0].size() - 2);
        const std::string where = "docs/settings.md:" + std::to_string(row.line) + ": ";
        if (row.cells.size() != 5) {
            problems.push_back(where + "a row of a settings table needs five cells");
            continue;
        }
        const std::vector<std::string> key = CodeSpans(row.cells[0]);
        const std::vector<std::string> value = CodeSpans(row.cells[1]);
        if (key.size() != 1 || (row.cells[1] != "(empty)" && value.empty())) {
            problems.push_back(where + "needs `Key` and `default` or (empty)");
            continue;
        }
        if (!documented.emplace(Key{section, key[0]}, row.cells[1] == "(empty)" ? "" : value[0]).second)
            problems.push_back(where + "[" + section + "] " + key[0] + " is documented twice");
    }
    return documented;
}

TEST(SettingsReference, NamesEveryKeyTheProgramReadsWithItsDefaultAndNoOther)
{
    const std::map<Key, std::string> read = KeysTheProgramReads();
    ASSERT_GT(read.size(), 20u);  // the observer saw the settings
    std::vector<std::string> problems;
    const std::map<Key, std::string> documented = KeysTheReferenceNames(problems);
    for (const auto& [key, defaultValue] : read) {
        const auto found = documented.find(key);
        if (found == documented.end())
            problems.push_back("[" + key.first + "] " + key.second + " (default \"" + defaultValue +
                               "\") is read but not documented");
        else if (found->second != defaultValue)
            problems.push_back("[" + key.first + "] " + key.second + ": documented default \"" +
                               found->second + "\", the program's \"" + defaultValue + "\"");
    }
    for (const auto& [key, defaultValue] : documented)
        if (!read.count(key))
            problems.push_back("[" + key.first + "] " + key.second + " is documented but never read");
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

}  // namespace
