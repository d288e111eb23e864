/*
 * Stands in for the member-card reader and the police guest source: calls are recorded, and the
 * answers come from public fields that a test sets beforehand. Call names, write arguments and
 * read arguments go to separate lists, so a test can check the order of calls apart from what they
 * carried. No locking is done here, so a test that reads the lists while another thread calls the
 * device must synchronise by itself.
 */
#pragma once
// Recording member-card and police devices for the handler and dialog tests.

#include <optional>
#include <string>
#include <vector>

#include "member/BaseMemberUnit.h"
#include "police/BasePoliceUnit.h"

class FakeMember : public TBaseMember {
public:
    struct WriteCall {
        std::string CardNo, Text2, Text3, Text4;
        int32_t Channel;
    };
    struct ReadCall {
        bool ReadOption;
        int32_t Channel;
    };

    void ShowOptions() override { Calls.push_back("ShowOptions"); }
    bool OpenPort() override { Calls.push_back("OpenPort"); return true; }
    bool ClosePort() override { Calls.push_back("ClosePort"); return true; }
    void Beep() override { Calls.push_back("Beep"); }
    bool WriteCard(const std::string& CardNo, const std::string& Text2, const std::string& Text3,
                   const std::string& Text4, int32_t Channel) override
    {
        Calls.push_back("WriteCard");
        // Recorded before WriteOk is returned, so a write that is told to fail still shows up with
        // its arguments.
        Writes.push_back({CardNo, Text2, Text3, Text4, Channel});
        return WriteOk;
    }
    bool ReadCard(bool ReadOption, std::string& CardNo, int32_t Channel, std::string& Score,
                  std::string& GuestName, std::string& ExpireDate, std::string& Password) override
    {
        Calls.push_back("ReadCard");
        Reads.push_back({ReadOption, Channel});
        // Hands back its values whatever the outcome, as a careless reader might.
        CardNo = Card.CardNo;
        Score = Card.Score;
        GuestName = Card.GuestName;
        ExpireDate = Card.ExpireDate;
        Password = Card.Password;
        return ReadOk;
    }

    struct Values {
        std::string CardNo, Score, GuestName, ExpireDate, Password;
    };
    Values Card{"M-0042", "1500", "李四", "2027-12-31", "9876"};
    bool WriteOk = true;
    bool ReadOk = true;
    std::vector<std::string> Calls;
    std::vector<WriteCall> Writes;
    std::vector<ReadCall> Reads;
};

class FakePolice : public TBasePolice {
public:
    void ShowOptions() override { ++OptionsShown; }
    std::optional<TPoliceGuest> GetGuest() override
    {
        ++GuestRequests;
        // Returns a copy and leaves Guest set, so repeated requests give the same guest; an empty
        // Guest answers that there is none.
        return Guest;
    }

    std::optional<TPoliceGuest> Guest;
    int OptionsShown = 0;
    int GuestRequests = 0;
};

inline TPoliceGuest SampleGuest()
{
    // The values agree with each other: digits 7 to 14 of IdCardNo, 19900101, match Birthday
    // 1990-01-01, and its first two digits match ProvinceCode 11. Change them together.
    TPoliceGuest guest;
    guest.RoomNo = "0101";
    guest.EnterTime = "2026-12-15 14:00:00";
    guest.IdCardNo = "110101199001011234";
    guest.Name = "王五";
    guest.Nationality = "中国";
    guest.GenderID = "1";
    guest.CountryCode = "CHN";
    guest.ProvinceCode = "11";
    guest.Address = "北京市东城区";
    guest.Birthday = "1990-01-01";
    return guest;
}
