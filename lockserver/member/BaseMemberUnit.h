#pragma once
// The abstract member-card reader. A concrete reader derives from it; the request handler and
// the member test dialog call it through the current member device.

#include <cstdint>
#include <memory>
#include <string>

class TLogFile;

class TBaseMember {
public:
    // channel: -1 the hotel's own member card ("酒店会员卡"), 11 the alliance card ("恒舟联盟卡").
    static constexpr int32_t kHotelCard = -1;
    static constexpr int32_t kAllianceCard = 11;

    virtual ~TBaseMember() = default;

    virtual void ShowOptions() {}
    virtual bool OpenPort() { return false; }
    virtual bool ClosePort() { return false; }
    virtual void Beep() {}
    virtual bool WriteCard(const std::string& CardNo, const std::string& Text2,
                           const std::string& Text3, const std::string& Text4, int32_t Channel)
    {
        (void)CardNo, (void)Text2, (void)Text3, (void)Text4, (void)Channel;
        return false;
    }
    // The out values are the caller's copies; they start empty and a reader sets what it read.
    virtual bool ReadCard(bool ReadOption, std::string& CardNo, int32_t Channel,
                          std::string& Score, std::string& GuestName, std::string& ExpireDate,
                          std::string& Password)
    {
        (void)ReadOption, (void)CardNo, (void)Channel, (void)Score, (void)GuestName;
        (void)ExpireDate, (void)Password;
        return false;
    }
};

// The member device that the setting Device in section MemberOption of the file names:
// empty or absent gives none, "simulated" the simulated reader (its card in dataDir); any other
// name is logged and gives none.
std::unique_ptr<TBaseMember> CreateMemberDevice(const std::string& iniPath,
                                                const std::string& dataDir, TLogFile& log);
