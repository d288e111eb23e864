/*
 * Tests a member card reader that keeps its one card in a text file, and the factory that chooses
 * the reader from an ini setting. The tests write cards through the reader or put bytes straight
 * into the file, then check the file, the fields read back and the log. Read empties the fixture's
 * fields before each call, so no assertion can pass on values from an earlier read. The file and
 * the log sit in a temporary folder made for each test.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "doorlockservice/ServiceFixture.h"
#include "member/SimulatedMemberUnit.h"

namespace {

class SimulatedMemberTest : public ::testing::Test {
protected:
    bool Read(int32_t channel)
    {
        CardNo = Score = Name = Expire = Password = "";
        return Reader.ReadCard(true, CardNo, channel, Score, Name, Expire, Password);
    }

    TempDir Dir;
    TLogFile Log{Dir.File("20261215.LOG")};
    TSimulatedMember Reader{Dir.File("MemberCard.txt"), Log};
    std::string CardNo, Score, Name, Expire, Password;
};

TEST_F(SimulatedMemberTest, ACardWrittenIsReadBackWithItsChannelOnly)
{
    EXPECT_FALSE(Read(-1)) << "no card in the slot yet";
    // WriteCard takes no score, so a card written into an empty slot starts at 0, as the file
    // content below shows.
    ASSERT_TRUE(Reader.WriteCard("M 7", "pw", "2027-01-31", "赵六", 11));
    EXPECT_EQ(ReadFileBytes(Reader.CardFile),
              "# simulated member card\nCardNo=M 7\nChannel=11\nPassword=pw\n"
              "ExpireDate=2027-01-31\nGuestName=赵六\nScore=0\n");
    // The card was written for channel 11, so asking with -1 finds no card.
    EXPECT_FALSE(Read(-1));
    ASSERT_TRUE(Read(11));
    EXPECT_EQ(CardNo, "M 7");
    EXPECT_EQ(Password, "pw");
    EXPECT_EQ(Expire, "2027-01-31");
    EXPECT_EQ(Name, "赵六");
    EXPECT_EQ(Score, "0");
}

TEST_F(SimulatedMemberTest, AHandEditedScoreSurvivesARewrite)
{
    // Windows line ends are accepted, and keys left out read as empty.
    WriteFileBytes(Reader.CardFile, "CardNo=1\r\nChannel=-1\r\nScore=250\r\n");
    ASSERT_TRUE(Read(-1));
    EXPECT_EQ(Score, "250");
    EXPECT_EQ(Password, "");
    // The score can only come from the old file, so a write has to read that before replacing it.
    ASSERT_TRUE(Reader.WriteCard("2", "", "", "", -1));
    ASSERT_TRUE(Read(-1));
    EXPECT_EQ(CardNo, "2");
    EXPECT_EQ(Score, "250");
}

TEST_F(SimulatedMemberTest, ADamagedCardFileReadsAsNoCardAndIsLogged)
{
    // In turn: no equals sign, an unknown key, a repeated key, a channel that is not a number, a
    // byte that is not valid UTF-8, and a zero byte. The length 23 keeps what follows the zero
    // byte in the last one.
    const std::string damaged[] = {"CardNo 1\n", "Colour=red\n", "CardNo=1\nCardNo=2\n",
                                   "CardNo=1\nChannel=x\n", "CardNo=\xff\n",
                                   std::string("CardNo=1\nGuestName=a\0b\n", 23)};
    for (const std::string& content : damaged) {
        SCOPED_TRACE(content);
        WriteFileBytes(Reader.CardFile, content);
        EXPECT_FALSE(Read(-1));
    }
    std::vector<std::string> entries = ReadLogEntries(Log.FileName);
    ASSERT_EQ(entries.size(), std::size(damaged));
    for (const std::string& entry : entries)
        EXPECT_EQ(entry.rfind("模拟会员卡读卡器: 卡片文件有错误: ", 0), 0u) << entry;
}

TEST_F(SimulatedMemberTest, AnythingButASmallRegularFileIsADamagedCardAndIsReplacedOnWrite)
{
    const std::string card = "CardNo=1\nChannel=-1\nPassword=secret\n";
    for (const SwappedStateFile& swapped : SwappedStateFiles()) {
        SCOPED_TRACE(swapped.what);
        TempDir outside;
        const std::string target = swapped.make(outside, Reader.CardFile, card);
        // symlink_status does not follow links, so this is true only for a real folder at the card
        // path, the one case a write cannot replace.
        const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(Reader.CardFile));
        // The log grows over the whole loop, so each round counts from here.
        const size_t logged = ReadLogEntries(Log.FileName).size();

        // Starts as true so that the check below fails if Read never gives a result.
        bool read = true;
        EXPECT_TRUE(FinishesWithoutWaiting(Reader.CardFile, [&] { read = Read(-1); }));
        EXPECT_FALSE(read);
        std::vector<std::string> entries = ReadLogEntries(Log.FileName);
        ASSERT_EQ(entries.size(), logged + 1);
        EXPECT_EQ(entries.back().rfind("模拟会员卡读卡器: 卡片文件有错误: " + Reader.CardFile, 0), 0u)
            << entries.back();

        bool written = false;
        EXPECT_TRUE(FinishesWithoutWaiting(Reader.CardFile, [&] {
            written = Reader.WriteCard("2", "pw2", "", "", -1);
        }));
        EXPECT_EQ(written, !folder);
        if (!target.empty()) {
            // A write must replace what stands at the card path and not go through it: the file
            // outside keeps its content and its permissions.
            EXPECT_EQ(ReadFileBytes(target), card);
            EXPECT_EQ(std::filesystem::status(target).permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        if (!folder) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(Reader.CardFile)));
            ASSERT_TRUE(Read(-1));
            EXPECT_EQ(Password, "pw2");
        }
        // Clears the path for the next round, with remove_all because a folder may stand there.
        std::filesystem::remove_all(Reader.CardFile);
    }
}

TEST_F(SimulatedMemberTest, TheDeviceSettingChoosesTheReader)
{
    const std::string ini = Dir.File("Option.ini");
    // There is no Option.ini yet, and that gives no device.
    EXPECT_EQ(CreateMemberDevice(ini, Dir.Folder(), Log), nullptr);
    WriteFileBytes(ini, "[MemberOption]\r\nDevice=simulated\r\n");
    auto device = CreateMemberDevice(ini, Dir.Folder(), Log);
    ASSERT_NE(dynamic_cast<TSimulatedMember*>(device.get()), nullptr);
    EXPECT_EQ(static_cast<TSimulatedMember&>(*device).CardFile, Dir.File("MemberCard.txt"));
    WriteFileBytes(ini, "[MemberOption]\r\nDevice=acme\r\n");
    // An unknown name gives no device either, but leaves a log line naming it.
    EXPECT_EQ(CreateMemberDevice(ini, Dir.Folder(), Log), nullptr);
    EXPECT_EQ(ReadLogEntries(Log.FileName).back(), "未知的会员卡设备: acme");
}

}  // namespace
