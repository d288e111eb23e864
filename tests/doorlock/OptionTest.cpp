/*
 * Checks TOption against an INI file: its defaults, loading, port names, saving, and reads while
 * another thread writes. Each test builds its own TOption on a path in a temporary directory and
 * calls Load where the file's content matters. Saves are judged by the file's bytes, so line ends,
 * key order and encoding count too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "doorlock/OptionUnit.h"
#include "support/TestSupport.h"

namespace {

class OptionTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.File("Option.ini");
};

TEST_F(OptionTest, WithoutAFileTheDefaultsApply)
{
    TOption option(path);
    option.Load();
    EXPECT_EQ(option.PortName(), "COM1");
    EXPECT_EQ(option.PortNumber(), 1);
    EXPECT_EQ(option.HotelId(), "FFFF");
}

TEST_F(OptionTest, LoadsBothKeysIncludingEmptyOnes)
{
    // The section name in lower case must still be found, while the value com3 keeps its case. The
    // empty HotelId replaces the default FFFF.
    WriteFileBytes(path, "[doorlockoption]\r\nportname=com3\r\nHotelId=\r\n");
    TOption option(path);
    option.Load();
    EXPECT_EQ(option.PortName(), "com3");
    EXPECT_EQ(option.HotelId(), "");
}

TEST_F(OptionTest, PortNumberOnlyForExactPortNames)
{
    struct Case { const char* name; int number; };
    // Only COM1 to COM8, in capitals and without blanks, give a number. COM10 must not pass as
    // COM1.
    const Case cases[] = {
        {"COM1", 1}, {"COM3", 3}, {"COM8", 8}, {"com3", 0}, {"Com3", 0}, {"COM10", 0},
        {"COM9", 0}, {"COM0", 0}, {"", 0},     {"COM", 0},  {" COM3", 0}, {"COM3 ", 0},
    };
    TOption option(path);
    for (const auto& c : cases) {
        option.SetPortName(c.name);
        EXPECT_EQ(option.PortNumber(), c.number) << '"' << c.name << '"';
    }
}

TEST_F(OptionTest, SaveWritesItsOwnKeysAndKeepsTheSystemSettings)
{
    const std::string sys =
        "[SysOption]\r\nPassword=$argon2id$v=19$m=65536,t=2,p=1$abc$def\r\nDoorlockPortNo=9000\r\n";
    // HotelId is absent here, so Save has to add it after the section's last key, before the blank
    // line, in GBK.
    WriteFileBytes(path, sys + "[DoorlockOption]\r\nDelayMinutes=-30\r\nPortName=COM1\r\n\r\n");
    TOption option(path);
    option.Load();
    option.SetPortName("COM3");
    option.SetHotelId("酒店");
    option.Save();

    EXPECT_EQ(ReadFileBytes(path),
              sys + "[DoorlockOption]\r\nDelayMinutes=-30\r\nPortName=COM3\r\nHotelId=\xBE\xC6\xB5\xEA\r\n\r\n");
    TOption reloaded(path);
    reloaded.Load();
    EXPECT_EQ(reloaded.PortNumber(), 3);
    EXPECT_EQ(reloaded.HotelId(), "酒店");
}

TEST_F(OptionTest, FailedSaveNamesTheFile)
{
    const std::string missing = dir.File("gone") + "/Option.ini";
    TOption option(missing);
    try {
        option.Save();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + missing);
    }
}

TEST_F(OptionTest, AValueWithALineBreakIsRefusedBeforeAnyKeyIsWritten)
{
    const std::string before = "[DoorlockOption]\r\nPortName=COM1\r\nHotelId=FFFF\r\n";
    WriteFileBytes(path, before);
    TOption option(path);
    option.Load();
    option.SetPortName("COM3");
    // Written as it is, this value would start another section. PortName has changed as well, so
    // an untouched file proves the check comes before the first write.
    option.SetHotelId("12\r\n[SysOption]");
    EXPECT_THROW(option.Save(), std::runtime_error);
    EXPECT_EQ(ReadFileBytes(path), before);
}

TEST_F(OptionTest, ReadersSeeWholeValuesWhileTheyChange)
{
    TOption option(path);
    // The lengths differ, so a mixed value matches neither string. FFFF is accepted because the
    // reader may run before the first write.
    const std::string a(200, 'a'), b(300, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) option.SetHotelId(i % 2 ? a : b);
    });
    for (int i = 0; i < 2000; ++i) {
        std::string id = option.HotelId();
        EXPECT_TRUE(id == a || id == b || id == "FFFF");
    }
    writer.join();
}

}  // namespace
