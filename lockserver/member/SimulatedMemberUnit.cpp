/*
 * Plays a member-card reader whose card is a key-value file. Each call opens the file anew and
 * keeps no card in memory, so a hand edit shows at the next read. WriteCard replaces the whole
 * card but carries the old score over; ReadCard hands out the values only when the card's channel
 * is the one asked for.
 */
#include "member/SimulatedMemberUnit.h"

#include <optional>

#include "platform/KeyValueFile.h"
#include "service/LogFileUnit.h"
#include "service/RequestXmlUnit.h"

namespace {
const std::vector<std::string> kCardKeys = {"CardNo", "Channel", "Password", "ExpireDate",
                                            "GuestName", "Score"};

// A key that is not in the file reads as an empty string.
std::string ValueOf(const KeyValues& values, const std::string& key)
{
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}
}  // namespace

TSimulatedMember::TSimulatedMember(std::string cardFile, TLogFile& log)
    : CardFile(std::move(cardFile)), log_(log)
{
}

bool TSimulatedMember::OpenPort() { return true; }

bool TSimulatedMember::ClosePort() { return true; }

void TSimulatedMember::Beep() {}

bool TSimulatedMember::WriteCard(const std::string& CardNo, const std::string& Text2,
                                 const std::string& Text3, const std::string& Text4,
                                 int32_t Channel)
{
    std::string error;
    // The old card is read only for its score, and this must come before the write that replaces
    // the file. The error text is not used: a file that cannot be read counts as a first card.
    std::optional<KeyValues> old = ReadKeyValueFile(CardFile, kCardKeys, error);
    std::string score = old ? ValueOf(*old, "Score") : std::string("0");
    bool written = WriteKeyValueFile(CardFile, "simulated member card",
                                     {{"CardNo", CardNo},
                                      {"Channel", std::to_string(Channel)},
                                      {"Password", Text2},
                                      {"ExpireDate", Text3},
                                      {"GuestName", Text4},
                                      {"Score", score}});
    if (!written) log_.WriteLog("模拟会员卡读卡器: 无法写入 " + CardFile);
    return written;
}

bool TSimulatedMember::ReadCard(bool ReadOption, std::string& CardNo, int32_t Channel,
                                std::string& Score, std::string& GuestName,
                                std::string& ExpireDate, std::string& Password)
{
    (void)ReadOption;
    std::string error;
    std::optional<KeyValues> card = ReadKeyValueFile(CardFile, kCardKeys, error);
    if (!card) {
        // An empty error means there is simply no card in the slot, an ordinary failure that is
        // not logged.
        if (!error.empty()) log_.WriteLog("模拟会员卡读卡器: 卡片文件有错误: " + TLogFile::OutsideText(error));
        return false;
    }
    std::optional<int32_t> cardChannel = ReadDecimalInteger(ValueOf(*card, "Channel"));
    if (!cardChannel) {
        log_.WriteLog("模拟会员卡读卡器: 卡片文件有错误: " + CardFile + ": Channel is no integer");
        return false;
    }
    // Checked before the first out value is set: a card written with channel 11 and read with -1
    // fails, and the caller's strings stay as they were.
    if (*cardChannel != Channel) return false;
    CardNo = ValueOf(*card, "CardNo");
    Score = ValueOf(*card, "Score");
    GuestName = ValueOf(*card, "GuestName");
    ExpireDate = ValueOf(*card, "ExpireDate");
    Password = ValueOf(*card, "Password");
    return true;
}
