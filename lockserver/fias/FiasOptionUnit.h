#pragma once
// The FIAS link's settings: section "FiasOption" of "Option.ini". Without a PmsHost there is
// no link and the door-lock kind serves its XML port alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A time of day as "HH:MM:SS" or "HH:MM".
struct TTimeOfDay {
    int Hour = 0, Minute = 0, Second = 0;
    static std::optional<TTimeOfDay> Parse(const std::string& text);
};

class TFiasOption {
public:
    static constexpr const char* kSection = "FiasOption";

    explicit TFiasOption(std::string iniPath) : iniPath_(std::move(iniPath)) {}

    void Load();
    bool Configured() const { return !PmsHost.empty(); }
    // Why the settings cannot be used (a port out of range, an unknown code page, an
    // unreadable time, a room map that cannot be read, TLS without its files); empty when
    // they can. Loads the room map.
    std::string Check();
    // Every value, for the log at start (the key file by its path only).
    std::string LogLine() const;

    // True when this station answers to the encoder ID (compared byte for byte).
    bool AnswersTo(const std::string& encoderId) const;
    // The lock's room code for the PMS's room number (through the room map when one is set).
    std::optional<std::string> LockRoomOf(const std::string& pmsRoom) const;
    // The PMS's room number for the lock's room code.
    std::string PmsRoomOf(const std::string& lockRoom) const;

    std::string PmsHost;
    int32_t PmsPort = 0;
    std::string EncoderIdsText;
    std::vector<std::string> EncoderIds;  // empty: every KC
    std::string CodePage = "GBK";
    std::string CheckInTimeText = "14:00:00";
    std::string CheckOutTimeText = "12:00:00";
    TTimeOfDay CheckInTime{14, 0, 0};
    TTimeOfDay CheckOutTime{12, 0, 0};
    std::string RoomMapFile;
    bool Tls = false;
    std::string TlsCaFile;
    std::string TlsCertFile;
    std::string TlsKeyFile;

private:
    std::string LoadRoomMap();
    std::string InDataFolder(const std::string& file) const;

    std::string iniPath_;
    std::map<std::string, std::string> roomMap_;     // PMS room number -> lock room code
    std::map<std::string, std::string> reverseMap_;  // lock room code -> PMS room number
};
