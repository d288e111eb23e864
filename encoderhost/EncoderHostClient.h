#pragma once
// The Linux side of the encoder host: starts the host program under Wine for one DLL, forwards
// the encoder library's calls to it with a deadline each, and replaces a host that hangs or
// dies. Calls are made one at a time (a lock is held for each).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HostProtocol.h"
#include "WinePrefix.h"

class EncoderHostClient {
public:
    static constexpr int32_t kLost = 20;  // the result of a call that the host did not answer

    struct Settings {
        std::string dllPath;
        std::string winePrefix;
        std::string wineDir;   // Wine's loaders and wineserver
        std::string hostDir;   // encoderhost64.exe and encoderhost32.exe
        int comPort = 0;
        std::string comDevice;
        int callSeconds = 30;
        uint32_t requiredFunctions = 0;  // hostproto::Bit(...) of each
        std::function<void(const std::string&)> log;
    };

    // The one host of this process (the library's C functions use it).
    static EncoderHostClient& Instance();

    EncoderHostClient() = default;
    ~EncoderHostClient();
    EncoderHostClient(const EncoderHostClient&) = delete;
    EncoderHostClient& operator=(const EncoderHostClient&) = delete;

    bool Open(Settings settings, std::string& error);
    void Close();
    uint32_t Functions();
    bool LastCallLost();

    int32_t OpenCom(int32_t port);
    int32_t CloseCom();
    int32_t ScanReaderPort(int32_t* port, int32_t* reserved);
    int32_t HotelAuthID(const char* hotelId);
    int32_t WriteGuestCard(const char* roomCode, const char* startTime, int32_t timeUnit,
                           int32_t timeLength, int32_t stopFlag, char* cardId);
    int32_t ReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit, int32_t* timeLength,
                          int32_t* stopFlag, char* cardId);
    int32_t ClearGuestCard();

private:
    using Payload = std::vector<uint8_t>;

    // Starts a host and reads its Hello; false with error set when it does not come up.
    bool StartHost(std::string& error);
    // One try; transient: it ended before its Hello, and another try may well work.
    bool TryStartHost(std::string& error, bool& transient);
    // A running host for the next call: a fresh one when there is none (the last one failed or
    // ended on its own), with the port opened and the hotel identifier set again.
    bool EnsureHost(hostproto::Function f);
    // Sends one call and reads its Result (positioned after the call number and result);
    // nullopt when the host did not answer, which is logged and ends the host.
    std::optional<int32_t> Exchange(hostproto::Function f, hostproto::Writer& call, Payload& payload,
                                    hostproto::Reader& result);
    // Makes one call: the host is made ready, the call exchanged; kLost when it fails.
    int32_t Call(hostproto::Function f, const std::function<void(hostproto::Writer&)>& inputs,
                 const std::function<bool(hostproto::Reader&)>& outputs);
    void EndHost(const std::string& why);
    void Log(const std::string& line) const;
    void LogOverrun(hostproto::Function f, uint8_t overrun, const std::vector<const char*>& names) const;
    std::chrono::seconds CallDeadline() const;

    std::recursive_mutex mutex_;
    Settings settings_;
    bool open_ = false;
    std::vector<std::string> argv_;
    std::vector<std::string> env_;
    ChildProcess host_;
    bool hostUp_ = false;
    uint32_t functions_ = 0;
    uint32_t nextCall_ = 1;
    bool lastLost_ = false;
    bool replaying_ = false;
    std::optional<int32_t> openPort_;     // the port the caller opened, to open again
    std::optional<std::string> hotelId_;  // the identifier the caller set, to set again
};
