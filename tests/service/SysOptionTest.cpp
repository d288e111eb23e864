/*
 * Checks how TSysOption reads its settings from an ini file, verifies the administrator password
 * and writes changes back. Most tests put exact bytes into a file in a temporary directory, load
 * them through a new object and compare its fields. Tests that save then look at the result from
 * outside the saving object: as raw bytes, through IniFile, or through another fresh load. That
 * separation matters because a value changed in memory and a value that reached the file are
 * different things here, and several settings are expected to differ between the two.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "platform/IniFile.h"
#include "service/SysOptionUnit.h"
#include "support/TestSupport.h"

namespace {

// GoogleTest builds a new fixture for each test, so no test sees an ini file written by another.
class SysOptionTest : public ::testing::Test {
protected:
    // Builds a new object on every call, so what it returns comes from the file as it is now and
    // never from fields an earlier object changed.
    TSysOption Loaded()
    {
        TSysOption option(path);
        option.Load();
        return option;
    }

    // Must stay declared before path: members are initialized in declaration order and path is
    // built from dir.
    TempDir dir;
    std::string path = dir.File("Option.ini");
};

TEST_F(SysOptionTest, WithoutAFileTheDefaultsApplyAndNothingIsCreated)
{
    TSysOption option = Loaded();
    EXPECT_EQ(option.DoorlockPortNo, 8886);
    EXPECT_EQ(option.PolicePortNo, 8885);
    EXPECT_EQ(option.MemberPortNo, 8883);
    EXPECT_EQ(option.ScanPortNo, 8881);
    EXPECT_EQ(option.DelayMinutes, 0);
    EXPECT_EQ(option.DelayMinutes2, 0);
    EXPECT_FALSE(option.UseNativeDoorlockDb);
    EXPECT_FALSE(option.SaveDoorlockRecord);

    const std::string def = TSysOption::DefaultAdminPassword();
    EXPECT_EQ(def.size(), 6u);
    EXPECT_TRUE(option.VerifyPassword(def));
    EXPECT_FALSE(option.VerifyPassword(""));
    // An entry that merely begins with the right password must fail, which a prefix comparison
    // would let through.
    EXPECT_FALSE(option.VerifyPassword(def + "x"));
    // Checked last, so that neither loading nor verifying a password may have created the file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SysOptionTest, LoadsEveryKeyAndFallsBackPerKey)
{
    // One value per reading rule: 0x22B7 is 8192 + 512 + 176 + 7 = 8887, $10 is hexadecimal too
    // and gives 16, blanks around 45 are dropped. The unreadable abc costs only its own key the
    // value, so PolicePortNo falls back to 8885 while its neighbours load.
    WriteFileBytes(path,
                   "[SysOption]\r\nDoorlockPortNo=0x22B7\r\nPolicePortNo=abc\r\nMemberPortNo=$10\r\n"
                   "ScanPortNo=9000\r\n[DoorlockOption]\r\nDelayMinutes=-30\r\nDelayMinutes2= 45 \r\n"
                   "UseNativeDoorlockDb=-1\r\nSaveDoorlockRecord=true\r\n");
    TSysOption option = Loaded();
    EXPECT_EQ(option.DoorlockPortNo, 8887);
    EXPECT_EQ(option.PolicePortNo, 8885);
    EXPECT_EQ(option.MemberPortNo, 16);
    EXPECT_EQ(option.ScanPortNo, 9000);
    EXPECT_EQ(option.DelayMinutes, -30);
    EXPECT_EQ(option.DelayMinutes2, 45);
    EXPECT_TRUE(option.UseNativeDoorlockDb);
    EXPECT_FALSE(option.SaveDoorlockRecord);
}

// The bound on the wait for the encoder; absent means no bound, and saving
// the other settings leaves the key as the administrator wrote it.
TEST_F(SysOptionTest, TheEncoderWaitBoundIsReadAndLeftAloneBySave)
{
    EXPECT_EQ(Loaded().EncoderWaitSeconds, 0);
    WriteFileBytes(path, "[DoorlockOption]\r\nEncoderWaitSeconds=20\r\n");
    TSysOption option = Loaded();
    EXPECT_EQ(option.EncoderWaitSeconds, 20);
    // This 5 must stay in memory: Save leaves the key out, so the file still says 20 afterwards.
    option.EncoderWaitSeconds = 5;
    option.Save();
    EXPECT_EQ(Loaded().EncoderWaitSeconds, 20);
    EXPECT_EQ(IniFile(path).ReadString("DoorlockOption", "EncoderWaitSeconds", ""), "20");
}

// Who may connect and where to listen: absent means everyone on every IPv4 address; the
// values reach the service as written, and saving the other settings leaves them alone.
TEST_F(SysOptionTest, TheAllowListAndListenAddressAreReadAndLeftAloneBySave)
{
    TSysOption absent = Loaded();
    EXPECT_EQ(absent.AllowedClients, "");
    EXPECT_EQ(absent.ListenAddress, "");
    WriteFileBytes(path, "[SysOption]\r\nAllowedClients= 192.168.1.0/24, 10.0.0.5 \r\n"
                         "ListenAddress=127.0.0.1\r\n");
    TSysOption option = Loaded();
    // Blanks at both ends are trimmed, the one after the comma is kept.
    EXPECT_EQ(option.AllowedClients, "192.168.1.0/24, 10.0.0.5");
    EXPECT_EQ(option.ListenAddress, "127.0.0.1");
    // Emptied fields make the check strict: if Save wrote them, both restrictions would vanish
    // from the file.
    option.AllowedClients = "";
    option.ListenAddress = "";
    option.Save();
    EXPECT_EQ(Loaded().AllowedClients, "192.168.1.0/24, 10.0.0.5");
    EXPECT_EQ(Loaded().ListenAddress, "127.0.0.1");
}

// Three values change their meaning when cut at the reader's limit: they say so instead.
TEST_F(SysOptionTest, ValuesThatCannotBeUsedCutAreMarked)
{
    EXPECT_FALSE(Loaded().AllowedClientsCut);
    // The padding pushes the text after it past the reader's limit. A silently shortened value
    // would still look usable, yet lack the second address or the sslmode setting.
    const std::string longValue(2100, ' ');
    WriteFileBytes(path, "[SysOption]\r\nAllowedClients=10.0.0.1," + longValue + "10.0.0.2\r\n"
                         "ListenAddress=127.0.0.1\r\n"
                         "[DoorlockOption]\r\nRecordStore=host=db" + longValue + "sslmode=require\r\n");
    TSysOption option = Loaded();
    EXPECT_TRUE(option.AllowedClientsCut);
    EXPECT_FALSE(option.ListenAddressCut);
    EXPECT_TRUE(option.RecordStoreCut);
    // A value of exactly 2048 characters already counts as cut. The other two keys are absent now,
    // and their marks must be off.
    WriteFileBytes(path, "[SysOption]\r\nListenAddress=" + std::string(2048, '1') + "\r\n");
    TSysOption other = Loaded();
    EXPECT_FALSE(other.AllowedClientsCut);
    EXPECT_TRUE(other.ListenAddressCut);
    EXPECT_FALSE(other.RecordStoreCut);
}

// How long daily logs are kept and how long a client has for its request: absent means all
// logs and 30 seconds; saving leaves both keys alone.
TEST_F(SysOptionTest, TheDaysToKeepLogsAndTheRequestTimeAreReadAndLeftAloneBySave)
{
    EXPECT_EQ(Loaded().LogKeepDays, 0);
    EXPECT_EQ(Loaded().RequestTimeoutSeconds, 30);
    // Zero is a value of its own for the timeout and must not be replaced by the default of 30.
    WriteFileBytes(path, "[SysOption]\r\nLogKeepDays=30\r\nRequestTimeoutSeconds=0\r\n");
    TSysOption option = Loaded();
    EXPECT_EQ(option.LogKeepDays, 30);
    EXPECT_EQ(option.RequestTimeoutSeconds, 0);
    option.LogKeepDays = 1;
    option.RequestTimeoutSeconds = 5;
    option.Save();
    EXPECT_EQ(Loaded().LogKeepDays, 30);
    EXPECT_EQ(Loaded().RequestTimeoutSeconds, 0);
}

TEST_F(SysOptionTest, SwitchesReadAsNumbers)
{
    struct Case { const char* raw; bool expected; };
    // Any nonzero number switches on; words and an empty value are not numbers and leave the
    // switch off.
    const Case cases[] = {{"1", true}, {"-1", true}, {"0", false}, {"true", false}, {"yes", false}, {"", false}};
    for (const auto& c : cases) {
        WriteFileBytes(path, std::string("[DoorlockOption]\r\nUseNativeDoorlockDb=") + c.raw +
                                 "\r\nSaveDoorlockRecord=" + c.raw + "\r\n");
        TSysOption option = Loaded();
        EXPECT_EQ(option.UseNativeDoorlockDb, c.expected) << c.raw;
        EXPECT_EQ(option.SaveDoorlockRecord, c.expected) << c.raw;
    }
}

TEST_F(SysOptionTest, PlainPasswordsInTheFileMatchExactly)
{
    struct Case { const char* stored; const char* entry; bool expected; };
    // An empty stored password accepts the empty entry, unlike a missing key, where the default
    // password applies. Quotes around a stored value are removed on reading, so the entry is typed
    // without them.
    const Case cases[] = {
        {"Secret1", "Secret1", true}, {"Secret1", "secret1", false}, {"Secret1", "", false},
        {"", "", true},               {"", "x", false},
        {"\"quoted\"", "quoted", true},
    };
    for (const auto& c : cases) {
        WriteFileBytes(path, std::string("[SysOption]\r\nPassword=") + c.stored + "\r\n");
        EXPECT_EQ(Loaded().VerifyPassword(c.entry), c.expected) << c.stored << " / " << c.entry;
    }
    EXPECT_FALSE(TSysOption::IsPasswordHash("Secret1"));
}

TEST_F(SysOptionTest, SetPasswordStoresOnlyAHashAndLeavesTheDriverKeys)
{
    // The two HotelId bytes are not valid UTF-8, so they survive only if rewriting the file copies
    // foreign keys byte for byte.
    WriteFileBytes(path,
                   "[SysOption]\r\nPassword=OldPlain\r\n[DoorlockOption]\r\nPortName=COM3\r\nHotelId=\xBE\xC6\r\n");
    TSysOption option = Loaded();
    EXPECT_TRUE(option.VerifyPassword("OldPlain"));

    // Writes the file itself; no Save call follows before the bytes are examined.
    option.SetPassword("NewPass");
    EXPECT_TRUE(TSysOption::IsPasswordHash(option.Password));
    EXPECT_TRUE(option.VerifyPassword("NewPass"));
    EXPECT_FALSE(option.VerifyPassword("OldPlain"));

    std::string file = ReadFileBytes(path);
    EXPECT_EQ(file.find("OldPlain"), std::string::npos);
    EXPECT_EQ(file.find("NewPass"), std::string::npos);
    // The leading line break pins the key to the start of a line.
    EXPECT_NE(file.find("\r\nPassword=$argon2id$"), std::string::npos);
    EXPECT_NE(file.find("\r\nPortName=COM3\r\nHotelId=\xBE\xC6\r\n"), std::string::npos);

    // A fresh start checks the stored hash: only the exact new password passes.
    TSysOption reloaded = Loaded();
    EXPECT_EQ(reloaded.Password, option.Password);
    EXPECT_TRUE(reloaded.VerifyPassword("NewPass"));
    EXPECT_FALSE(reloaded.VerifyPassword("newpass"));
    EXPECT_FALSE(reloaded.VerifyPassword("NewPass "));
    EXPECT_FALSE(reloaded.VerifyPassword(""));
}

TEST_F(SysOptionTest, EqualPasswordsGetDifferentSalts)
{
    TSysOption first(path), second(dir.File("Other.ini"));
    first.SetPassword("same");
    second.SetPassword("same");
    // The salts make the stored strings differ, so equal passwords cannot be recognized by
    // comparing files.
    EXPECT_NE(first.Password, second.Password);
    EXPECT_TRUE(second.VerifyPassword("same"));
}

TEST_F(SysOptionTest, FirstPasswordChangeWritesAllNineKeysInOrder)
{
    WriteFileBytes(path, "[DoorlockOption]\r\nPortName=COM3\r\nHotelId=1234\r\n");
    TSysOption option = Loaded();
    option.SetPassword("abcdef");

    // The hash differs on each run, so the file is compared in two parts, before and after it.
    std::string expectedTail =
        "\r\nDoorlockPortNo=8886\r\nPolicePortNo=8885\r\nMemberPortNo=8883\r\nScanPortNo=8881\r\n";
    std::string file = ReadFileBytes(path);
    // rfind with position 0 can match only at the very start, so this is a prefix test. Missing
    // keys go behind the existing ones in their section, and the new section follows.
    EXPECT_EQ(file.rfind("[DoorlockOption]\r\nPortName=COM3\r\nHotelId=1234\r\nDelayMinutes=0\r\n"
                         "DelayMinutes2=0\r\nUseNativeDoorlockDb=0\r\nSaveDoorlockRecord=0\r\n"
                         "[SysOption]\r\nPassword=$argon2id$", 0),
              0u)
        << file;
    EXPECT_EQ(file.substr(file.size() - expectedTail.size()), expectedTail);

    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("DoorlockOption", "PortName", ""), "COM3");
    EXPECT_EQ(ini.ReadString("DoorlockOption", "HotelId", ""), "1234");
}

TEST_F(SysOptionTest, SaveWritesTheLoadedValuesBackAndHashesAPlainPassword)
{
    // Saving normalizes what was loaded: 0x2000 comes back as decimal 8192, and the switch value 5
    // as 1.
    WriteFileBytes(path,
                   "[SysOption]\r\nPassword=plain\r\nPolicePortNo=0x2000\r\n"
                   "[DoorlockOption]\r\nDelayMinutes=-30\r\nSaveDoorlockRecord=5\r\n");
    TSysOption option = Loaded();
    option.Save();

    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("SysOption", "PolicePortNo", ""), "8192");
    EXPECT_EQ(ini.ReadString("DoorlockOption", "DelayMinutes", ""), "-30");
    EXPECT_EQ(ini.ReadString("DoorlockOption", "SaveDoorlockRecord", ""), "1");
    EXPECT_TRUE(TSysOption::IsPasswordHash(ini.ReadString("SysOption", "Password", "")));
    EXPECT_TRUE(Loaded().VerifyPassword("plain"));
}

TEST_F(SysOptionTest, FailedSaveReportsThePathAndKeepsTheNewPasswordInEffect)
{
    // The directory "gone" is never created, so loading finds no file and writing must fail.
    const std::string missing = dir.File("gone") + "/Option.ini";
    TSysOption option(missing);
    option.Load();
    try {
        option.SetPassword("qwerty");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + missing);
    }
    // The exception came after the new password had taken effect in memory, so the running object
    // accepts it although nothing was stored.
    EXPECT_TRUE(option.VerifyPassword("qwerty"));
    EXPECT_FALSE(option.VerifyPassword(TSysOption::DefaultAdminPassword()));
}

}  // namespace
