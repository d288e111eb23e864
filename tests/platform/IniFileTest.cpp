#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace {

class IniFileTest : public ::testing::Test {
protected:
    // A file with one key "K" in section "S" holding the raw value.
    IniFile WithValue(const std::string& raw)
    {
        WriteFileBytes(path, "[S]\r\nK=" + raw + "\r\n");
        return IniFile(path);
    }

    TempDir dir;
    std::string path = dir.File("Option.ini");
};

TEST_F(IniFileTest, ReadsIntegersLikeTheProfileFunctions)
{
    struct Case { std::string raw; int32_t expected; };
    const int32_t def = 8886;
    const Case cases[] = {
        {"0x22B6", 8886}, {"0X22b6", 8886}, {"$1F", 31},       {"$ff", 255},
        {"42", 42},       {"  42  ", 42},   {"\"42\"", 42},    {"+7", 7},
        {"-30", -30},     {"007", 7},       {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},         {"0xFFFFFFFF", -1}, {"0x80000000", INT32_MIN},
        {"2147483648", def},                {"-2147483649", def},
        {"0x100000000", def},               {"99999999999999999999", def},
        {"0x", def},      {"$", def},       {"abc", def},      {"12abc", def},
        {"", def},        {"1 2", def},     {"0x1G", def},     {"-", def},
        {"-0x10", def},   {"1.5", def},     {"true", def},
    };
    for (const auto& c : cases) EXPECT_EQ(WithValue(c.raw).ReadInteger("S", "K", def), c.expected) << c.raw;
}

TEST_F(IniFileTest, ReadsBooleansAsIntegers)
{
    struct Case { std::string raw; bool defaultValue; bool expected; };
    const Case cases[] = {
        {"1", false, true},     {"-1", false, true},   {"7", false, true},   {"0", true, false},
        {"0x0", true, false},   {"true", false, false}, {"yes", false, false}, {"true", true, true},
        {"", false, false},     {"", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithValue(c.raw).ReadBool("S", "K", c.defaultValue), c.expected) << c.raw;
}

TEST_F(IniFileTest, ReadsTextTrimmedAndUnquoted)
{
    struct Case { std::string raw; std::string expected; };
    const Case cases[] = {
        {"value", "value"},          {"  value \t", "value"},       {"\"quoted\"", "quoted"},
        {"'single'", "single"},      {"\"  inner  \"", "  inner  "}, {"\"mixed'", "\"mixed'"},
        {"\"\"", ""},                {"\"", "\""},                   {"a=b=c", "a=b=c"},
        {"\"\"x\"\"", "\"x\""},      {"", ""},                       {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(WithValue(c.raw).ReadString("S", "K", "default"), c.expected) << c.raw;
}

TEST_F(IniFileTest, MissingFileSectionOrKeyGivesTheDefault)
{
    IniFile missing(dir.File("none.ini"));
    EXPECT_EQ(missing.ReadString("S", "K", "d"), "d");
    EXPECT_EQ(missing.ReadInteger("S", "K", 5), 5);

    WriteFileBytes(path, "K=top\r\n[Other]\r\nK=other\r\n[S]\r\nKey=x\r\n; K=comment\r\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("S", "K", "d"), "d");        // only in other places
    EXPECT_EQ(ini.ReadString("Nope", "K", "d"), "d");
    EXPECT_EQ(ini.ReadString("Other", "K", "d"), "other");

    // A folder where the file should be reads as a missing file.
    EXPECT_EQ(IniFile(dir.Path().string()).ReadString("S", "K", "d"), "d");
}

TEST_F(IniFileTest, NamesMatchWithoutRegardToCase)
{
    WriteFileBytes(path, "[sysOPTION]\r\n  doorlockportno = 0x22B6\r\n[ DoorlockOption ]\r\nPORTNAME=COM3\r\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("SysOption", "DoorlockPortNo", 0), 8886);
    EXPECT_EQ(ini.ReadString("doorlockoption", "PortName", ""), "COM3");
}

// Only the first section of a name counts, for reading and for writing.
TEST_F(IniFileTest, FirstOccurrenceWinsAndARepeatedSectionIsIgnored)
{
    WriteFileBytes(path, "[S]\nA=1\nA=2\n[T]\nB=x\n[s]\nB=3\nA=4\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("S", "A", 0), 1);
    EXPECT_EQ(ini.ReadInteger("S", "B", 0), 0);
    ini.WriteString("S", "B", "5");
    ini.WriteString("S", "A", "6");
    EXPECT_EQ(ReadFileBytes(path), "[S]\nA=6\nA=2\nB=5\n[T]\nB=x\n[s]\nB=3\nA=4\n");
    EXPECT_EQ(ini.ReadInteger("S", "B", 0), 5);
}

// A lone CR ends a line like CR LF and LF do, and stays as it was when the file is written.
TEST_F(IniFileTest, ALoneCarriageReturnEndsALine)
{
    WriteFileBytes(path, "[S]\rA=1\r\n[T]\nB=2\rC=3");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("S", "A", 0), 1);
    EXPECT_EQ(ini.ReadInteger("T", "B", 0), 2);
    EXPECT_EQ(ini.ReadInteger("T", "C", 0), 3);
    ini.WriteString("T", "B", "9");
    ini.WriteString("S", "D", "4");
    EXPECT_EQ(ReadFileBytes(path), "[S]\rA=1\r\nD=4\r\n[T]\nB=9\rC=3");
}

TEST_F(IniFileTest, ValuesAreCappedAt2047Characters)
{
    EXPECT_EQ(WithValue(std::string(3000, 'a')).ReadString("S", "K", ""), std::string(2047, 'a'));
    EXPECT_EQ(WithValue(std::string(2047, 'b')).ReadString("S", "K", ""), std::string(2047, 'b'));

    std::string gbkChars, utf8Chars;
    for (int i = 0; i < 2047; ++i) { gbkChars += "\xC3\xC5"; utf8Chars += "门"; }
    EXPECT_EQ(WithValue(gbkChars + "\xC3\xC5\xC3\xC5").ReadString("S", "K", ""), utf8Chars);
}

// A caller for whom a cut value means something else can tell that it was cut.
TEST_F(IniFileTest, ACallerLearnsWhetherTheValueWasCut)
{
    struct Case { std::string raw; bool cut; };
    const Case cases[] = {{std::string(2048, 'a'), true},
                          {std::string(2047, 'b'), false},
                          {"\"" + std::string(2047, 'c') + "\"", false},
                          {"", false}};
    for (const Case& c : cases) {
        bool cut = !c.cut;
        WithValue(c.raw).ReadString("S", "K", "", cut);
        EXPECT_EQ(cut, c.cut) << c.raw.size();
    }
    bool cut = true;
    EXPECT_EQ(IniFile(dir.File("absent.ini")).ReadString("S", "K", std::string(3000, 'd'), cut),
              std::string(3000, 'd'));
    EXPECT_FALSE(cut);  // a default is never cut
}

TEST_F(IniFileTest, ReadsAndWritesGbkText)
{
    IniFile ini(path);
    ini.WriteString("S", "HotelId", "酒店一号");
    EXPECT_EQ(ReadFileBytes(path), "[S]\r\nHotelId=\xBE\xC6\xB5\xEA\xD2\xBB\xBA\xC5\r\n");
    EXPECT_EQ(ini.ReadString("S", "HotelId", ""), "酒店一号");
    EXPECT_EQ(ini.ReadString("s", "hotelid", ""), "酒店一号");
}

TEST_F(IniFileTest, WritingReplacesTheValueInPlaceAndKeepsEverythingElse)
{
    const std::string before =
        "; \xC5\xE4\xD6\xC3 settings \x81\r\n"   // GBK comment with a stray byte
        "[SysOption]\r\n"
        "  doorlockPORTNO = 1234 \r\n"
        "PolicePortNo=8885\r\n"
        "\r\n"
        "[DoorlockOption]\r\n"
        "PortName=COM3\r\n";
    WriteFileBytes(path, before);
    IniFile ini(path);
    ini.WriteInteger("SYSOPTION", "DoorlockPortNo", 8886);
    EXPECT_EQ(ReadFileBytes(path),
              "; \xC5\xE4\xD6\xC3 settings \x81\r\n"
              "[SysOption]\r\n"
              "doorlockPORTNO=8886\r\n"
              "PolicePortNo=8885\r\n"
              "\r\n"
              "[DoorlockOption]\r\n"
              "PortName=COM3\r\n");
}

TEST_F(IniFileTest, WritingAddsAMissingKeyAfterTheSectionsLastKey)
{
    WriteFileBytes(path,
                   "[SysOption]\r\nPassword=x\r\n; note\r\n\r\n\r\n[DoorlockOption]\r\nPortName=COM1\r\n");
    IniFile ini(path);
    ini.WriteInteger("SysOption", "DoorlockPortNo", 8886);
    ini.WriteBool("DoorlockOption", "UseNativeDoorlockDb", true);
    EXPECT_EQ(ReadFileBytes(path),
              "[SysOption]\r\nPassword=x\r\nDoorlockPortNo=8886\r\n; note\r\n\r\n\r\n"
              "[DoorlockOption]\r\nPortName=COM1\r\nUseNativeDoorlockDb=1\r\n");
}

TEST_F(IniFileTest, WritingAddsAKeyToAnEmptySectionAndAMissingSectionAtTheEnd)
{
    WriteFileBytes(path, "[Empty]\r\n\r\n[Other]\r\nA=1");  // last line without a break
    IniFile ini(path);
    ini.WriteString("empty", "K", "v");
    ini.WriteString("New", "Key", "value");
    EXPECT_EQ(ReadFileBytes(path), "[Empty]\r\nK=v\r\n\r\n[Other]\r\nA=1\r\n[New]\r\nKey=value\r\n");
}

TEST_F(IniFileTest, WritingKeepsTheFilesLineBreaks)
{
    WriteFileBytes(path, "[S]\nA=1\n");
    IniFile ini(path);
    ini.WriteString("S", "B", "2");
    ini.WriteString("T", "C", "3");
    ini.WriteString("S", "A", "9");
    EXPECT_EQ(ReadFileBytes(path), "[S]\nA=9\nB=2\n[T]\nC=3\n");

    IniFile fresh(dir.File("new.ini"));
    fresh.WriteInteger("SysOption", "DoorlockPortNo", -5);
    EXPECT_EQ(ReadFileBytes(dir.File("new.ini")), "[SysOption]\r\nDoorlockPortNo=-5\r\n");
}

TEST_F(IniFileTest, WritingKeepsTheFilesPermissionsAndLeavesNoTemporaryFile)
{
    WriteFileBytes(path, "[S]\r\nA=1\r\n");
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    IniFile(path).WriteString("S", "A", "2");
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST_F(IniFileTest, FailedWriteNamesTheFullPathAndChangesNothing)
{
    struct Case { std::string path; };
    const Case cases[] = {
        {dir.File("no-such-folder") + "/Option.ini"},  // folder does not exist
        {dir.Path().string()},                        // the path is a folder
    };
    for (const auto& c : cases) {
        IniFile ini(c.path);
        try {
            ini.WriteString("S", "K", "v");
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + c.path);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// The file stays the file it was: a link is written through to its target, and a read-only
// file is refused rather than replaced (root included, who could write it anyway).
TEST_F(IniFileTest, WritingKeepsTheFilesIdentity)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir.File("real"));
    const std::string target = dir.File("real") + "/Option.ini";
    WriteFileBytes(target, "[S]\r\nA=1\r\n");
    fs::create_symlink("real/Option.ini", path);
    IniFile(path).WriteString("S", "A", "2");
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(ReadFileBytes(target), "[S]\r\nA=2\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("real")), fs::directory_iterator()), 1);

    // A link whose target does not exist yet creates the target.
    const std::string dangling = dir.File("dangling.ini");
    fs::create_symlink("real/New.ini", dangling);
    IniFile(dangling).WriteString("S", "A", "3");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(ReadFileBytes(dir.File("real") + "/New.ini"), "[S]\r\nA=3\r\n");

    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read);
    try {
        IniFile(path).WriteString("S", "A", "4");
        ADD_FAILURE() << "a read-only file was written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
    EXPECT_EQ(ReadFileBytes(target), "[S]\r\nA=2\r\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::group_read);
}

TEST_F(IniFileTest, ValueWithALineBreakIsRefusedRatherThanSplitIntoLines)
{
    WriteFileBytes(path, "[S]\r\nA=1\r\n");
    IniFile ini(path);
    for (const std::string& value : {std::string("x\r\n[SysOption]\r\nPassword="), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_THROW(ini.WriteString("S", "A", value), std::runtime_error);
    EXPECT_EQ(ReadFileBytes(path), "[S]\r\nA=1\r\n");
}

// A snapshot reads the bytes it took by the same rules as a read of the file: names without
// regard to case, the first section and key of a name, line breaks of every kind, quotes,
// GBK, the length cap, numbers and switches, and the default for what is not there.
TEST_F(IniFileTest, ASnapshotReadsEveryKeyAsTheFileReadsIt)
{
    WriteFileBytes(path, "top=0\r\n[sysOPTION]\r\n  doorlockportno = 0x22B6\r\nText=\"  q  \"\r\nEmpty=\r\n"
                         "Bad=12abc\r\nOn=7\r\n[S]\rA=1\r\nA=2\n[T]\nName=" + std::string("\xD5\xC5\xC8\xFD") +
                         "\nLong=" + std::string(3000, 'a') + "\r\n[s]\r\nB=3\r\n" + "[U]\r\nLast=$1F");
    const std::pair<std::string, std::string> keys[] = {
        {"SysOption", "DoorlockPortNo"}, {"SYSOPTION", "text"}, {"SysOption", "Empty"}, {"SysOption", "Bad"},
        {"SysOption", "On"},             {"SysOption", "top"},  {"S", "A"},             {"S", "B"},
        {"T", "Name"},                   {"T", "Long"},         {"U", "Last"},          {"None", "A"},
    };
    const IniFile file(path);
    const IniFile snapshot = IniFile::Snapshot(path);
    for (const auto& [section, key] : keys) {
        bool fileCut = false, snapshotCut = false;
        EXPECT_EQ(snapshot.ReadString(section, key, "d", snapshotCut), file.ReadString(section, key, "d", fileCut))
            << section << "/" << key;
        EXPECT_EQ(snapshotCut, fileCut) << section << "/" << key;
        EXPECT_EQ(snapshot.ReadInteger(section, key, -5), file.ReadInteger(section, key, -5)) << section << "/" << key;
        EXPECT_EQ(snapshot.ReadBool(section, key, true), file.ReadBool(section, key, true)) << section << "/" << key;
    }
}

// A snapshot reads the file once: a later change by another writer is not seen, a missing file
// stays missing; its own writes go to the file as it is then and are read back; a later
// snapshot reads the file as it is then.
TEST_F(IniFileTest, ASnapshotReadsTheFileOnceAndThenWhatItWrote)
{
    WriteFileBytes(path, "[S]\r\nA=1\r\n");
    IniFile snapshot = IniFile::Snapshot(path);
    WriteFileBytes(path, "[S]\r\nA=2\r\nB=3\r\n");
    EXPECT_EQ(snapshot.ReadInteger("S", "A", 0), 1);
    EXPECT_EQ(snapshot.ReadInteger("S", "B", 0), 0);
    EXPECT_EQ(IniFile::Snapshot(path).ReadInteger("S", "B", 0), 3);

    snapshot.WriteString("S", "C", "4");
    EXPECT_EQ(ReadFileBytes(path), "[S]\r\nA=2\r\nB=3\r\nC=4\r\n");
    std::filesystem::remove(path);
    EXPECT_EQ(snapshot.ReadInteger("S", "A", 0), 2);
    EXPECT_EQ(snapshot.ReadInteger("S", "C", 0), 4);

    const IniFile missing = IniFile::Snapshot(path);
    WriteFileBytes(path, "[S]\r\nA=5\r\n");
    EXPECT_EQ(missing.ReadString("S", "A", "d"), "d");
    EXPECT_EQ(IniFile::Snapshot(path).ReadString("S", "A", "d"), "5");
    // A folder where the file should be reads as a missing file here too.
    EXPECT_EQ(IniFile::Snapshot(dir.Path().string()).ReadString("S", "A", "d"), "d");
}

}  // namespace
