#pragma once
// The Linux side of the encoder host: starts the host program under Wine for one DLL, forwards
// the encoder library's calls to it with a deadline each, and replaces a host that hangs or
// dies. Calls are made one at a time (a lock is held for each). A call's one deadline covers
// all it needs: a fresh host's start, the replay of the port and the hotel identifier, and
// the call itself; a host past it is killed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HostLauncher.h"
#include "HostProtocol.h"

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
        // Refuse to open when any of the host's walls does not hold here.
        bool requireConfinement = false;
        // The walls as on an older kernel, for checking them: Landlock of at most this version
        // (-1: the kernel's), no namespaces.
        int landlockAbi = -1;
        bool namespaces = true;
        std::function<void(const std::string&)> log;
    };

    // The one host of this process (the library's C functions use it).
    static EncoderHostClient& Instance();

    EncoderHostClient();
    ~EncoderHostClient();
    EncoderHostClient(const EncoderHostClient&) = delete;
    EncoderHostClient& operator=(const EncoderHostClient&) = delete;

    bool Open(Settings settings, std::string& error);
    void Close();
    uint32_t Functions();
    bool LastCallLost();
    // For a stop, from any thread: the call in progress (if any) ends at once as lost, its host
    // killed, one line logged. Until the next Open no host is started any more: later calls
    // fail as lost at once, or, while a host still runs, get a short time to answer (a port
    // closed at the stop).
    void Abandon();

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
    using Clock = ChildProcess::Clock;

    // The launcher of every host of this Open: what the host may reach (the system's programs
    // and libraries, the host program, the DLL's folder, the prefix, the encoder's device and
    // the simulated encoder's folder; nothing else) and what it runs.
    HostLauncher::Settings LauncherSettings(int bits, const std::string& hostExe) const;
    // The launcher program, installed beside the host programs.
    std::string Launcher() const;
    // A launcher for the next host: the running one, or a fresh one.
    bool EnsureLauncher(std::string& error, Clock::time_point deadline);
    // Starts a host and reads its Hello before the deadline; false with error set when it does
    // not come up.
    bool StartHost(std::string& error, Clock::time_point deadline);
    // One try; transient: it ended before its Hello, and another try may well work.
    bool TryStartHost(std::string& error, bool& transient, Clock::time_point deadline);
    // A running host for the next call: a fresh one when there is none (the last one failed or
    // ended on its own), with the port opened and the hotel identifier set again.
    bool EnsureHost(hostproto::Function f, Clock::time_point deadline);
    // Sends one call and reads its Result (positioned after the call number and result);
    // nullopt when the host did not answer, which is logged and ends the host.
    // undelivered: the host ended without reading the call, which a fresh host may then make.
    std::optional<int32_t> Exchange(hostproto::Function f, hostproto::Writer& call, Payload& payload,
                                    hostproto::Reader& result, Clock::time_point deadline, bool& undelivered);
    // Makes one call: the host is made ready, the call exchanged; kLost when it fails.
    int32_t Call(hostproto::Function f, const std::function<void(hostproto::Writer&)>& inputs,
                 const std::function<bool(hostproto::Reader&)>& outputs);
    void EndHost(const std::string& why);
    // Resets the abandon descriptor: the call it was meant for has ended.
    void TakeAbandon();
    // What a call that is abandoned logs as it ends its host.
    static std::string AbandonedLine(hostproto::Function f);
    void Log(const std::string& line) const;
    void LogOverrun(hostproto::Function f, uint8_t overrun) const;
    std::chrono::seconds CallDeadline() const;

    std::recursive_mutex mutex_;
    Settings settings_;
    bool open_ = false;
    std::vector<std::string> argv_;
    HostLauncher::Settings launcherSettings_;
    HostLauncher launcher_;  // before host_: a host is ended through its launcher
    ChildProcess host_;
    bool hostUp_ = false;
    uint32_t functions_ = 0;
    uint32_t nextCall_ = 1;
    bool lastLost_ = false;
    bool replaying_ = false;
    Clock::time_point replayDeadline_;  // the deadline of the call that the replay serves
    std::atomic<bool> abandoned_{false};
    int abandonFd_ = -1;  // an eventfd, readable once Abandon was called
    std::optional<int32_t> openPort_;     // the port the caller opened, to open again
    std::optional<std::string> hotelId_;  // the identifier the caller set, to set again
};
