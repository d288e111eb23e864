#pragma once
// A member-card reader without hardware: one card slot whose card is the file "MemberCard.txt"
// in the data folder (UTF-8, "Key=Value" lines: CardNo, Channel, Password, ExpireDate,
// GuestName, Score). Integrators edit it by hand; tests read it back.

#include <string>

#include "member/BaseMemberUnit.h"

class TSimulatedMember : public TBaseMember {
public:
    TSimulatedMember(std::string cardFile, TLogFile& log);

    bool OpenPort() override;
    bool ClosePort() override;
    void Beep() override;
    // Writes a new card: CardNo, Text2 → Password, Text3 → ExpireDate, Text4 → GuestName,
    // the channel; the score of the card in the slot is kept ("0" on a first card).
    bool WriteCard(const std::string& CardNo, const std::string& Text2, const std::string& Text3,
                   const std::string& Text4, int32_t Channel) override;
    // Fails without a card, with a damaged card file (logged) or for a card of another channel.
    // ReadOption changes nothing on this reader.
    bool ReadCard(bool ReadOption, std::string& CardNo, int32_t Channel, std::string& Score,
                  std::string& GuestName, std::string& ExpireDate, std::string& Password) override;

    const std::string CardFile;

private:
    TLogFile& log_;
};
