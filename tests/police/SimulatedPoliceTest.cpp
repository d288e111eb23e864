/*
 * Drives the simulated police device by writing its guest file and reading the guest back. A
 * missing file is an ordinary state without a log line; a file that cannot be accepted also gives
 * no guest, but adds a log entry naming the file. The last test checks how the Device setting in
 * the ini file decides whether a device is created.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "doorlockservice/ServiceFixture.h"
#include "police/SimulatedPoliceUnit.h"

namespace {

class SimulatedPoliceTest : public ::testing::Test {
protected:
    TempDir Dir;
    TLogFile Log{Dir.File("20261215.LOG")};
    TSimulatedPolice Device{Dir.File("PoliceGuest.txt"), Log};
};

TEST_F(SimulatedPoliceTest, TheGuestFileIsReadAnewForEveryRequest)
{
    EXPECT_EQ(Device.GetGuest(), std::nullopt);
    // The value starts after the first equals sign, so Address=a=b gives a=b. The # line is
    // skipped, and a key that is not given, such as Birthday, leaves its field empty.
    WriteFileBytes(Device.GuestFile,
                   "# the guest at the desk\nRoomNo=0101\nName=王五\nGenderID=2\nAddress=a=b\n");
    std::optional<TPoliceGuest> guest = Device.GetGuest();
    ASSERT_TRUE(guest.has_value());
    EXPECT_EQ(guest->RoomNo, "0101");
    EXPECT_EQ(guest->Name, "王五");
    EXPECT_EQ(guest->GenderID, "2");
    EXPECT_EQ(guest->Address, "a=b");
    EXPECT_EQ(guest->Birthday, "");
    WriteFileBytes(Device.GuestFile, "RoomNo=0202\n");
    EXPECT_EQ(Device.GetGuest()->RoomNo, "0202");
    std::filesystem::remove(Device.GuestFile);
    EXPECT_EQ(Device.GetGuest(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(Log.FileName)) << "nothing worth a log line so far";
}

TEST_F(SimulatedPoliceTest, ADamagedFileMeansNoGuestAndALogLine)
{
    WriteFileBytes(Device.GuestFile, "RoomNo=1\nname=lower case key\n");
    EXPECT_EQ(Device.GetGuest(), std::nullopt);
    EXPECT_EQ(ReadLogEntries(Log.FileName),
              std::vector<std::string>{"模拟公安设备: 客人文件有错误: " + Device.GuestFile +
                                       " line 2: unknown key \"name\""});
}

TEST_F(SimulatedPoliceTest, AnythingButASmallRegularFileIsADamagedFileWithoutWaiting)
{
    for (const SwappedStateFile& swapped : SwappedStateFiles()) {
        SCOPED_TRACE(swapped.what);
        TempDir outside;
        swapped.make(outside, Device.GuestFile, "RoomNo=0101\nName=王五\n");
        // Counted before the call, as the log grows from one swapped file to the next and each
        // must add exactly one entry.
        const size_t logged = ReadLogEntries(Log.FileName).size();
        std::optional<TPoliceGuest> guest;
        EXPECT_TRUE(FinishesWithoutWaiting(Device.GuestFile, [&] { guest = Device.GetGuest(); }));
        EXPECT_EQ(guest, std::nullopt);
        std::vector<std::string> entries = ReadLogEntries(Log.FileName);
        ASSERT_EQ(entries.size(), logged + 1);
        EXPECT_EQ(entries.back().rfind("模拟公安设备: 客人文件有错误: " + Device.GuestFile, 0), 0u)
            << entries.back();
        // Clears the path for the next case, even if a folder with contents stands there.
        std::filesystem::remove_all(Device.GuestFile);
    }
}

TEST_F(SimulatedPoliceTest, TheDeviceSettingChoosesTheDevice)
{
    const std::string ini = Dir.File("Option.ini");
    WriteFileBytes(ini, "[PoliceOption]\r\nDevice=simulated\r\n");
    EXPECT_NE(dynamic_cast<TSimulatedPolice*>(CreatePoliceDevice(ini, Dir.Folder(), Log).get()), nullptr);
    // An empty setting and an unknown name both give no device; the unknown name is also logged.
    WriteFileBytes(ini, "[PoliceOption]\r\nDevice=\r\n");
    EXPECT_EQ(CreatePoliceDevice(ini, Dir.Folder(), Log), nullptr);
    WriteFileBytes(ini, "[PoliceOption]\r\nDevice=scanner9\r\n");
    EXPECT_EQ(CreatePoliceDevice(ini, Dir.Folder(), Log), nullptr);
    EXPECT_EQ(ReadLogEntries(Log.FileName).back(), "未知的公安设备: scanner9");
}

}  // namespace
