#pragma once
// The fake door-lock device and connection that every test program shares: a device that
// answers as told and records its calls, and a connection that records what a handler writes.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "net/RequestConnection.h"
#include "service/LogFileUnit.h"

struct IssueCall {
    std::string RegisterId, BuildingCode, FloorCode, RoomNo, GuestName;
    TDateTime StartDate, StartTime, EndDate, EndTime;
    bool IsCopy = false;
};

// A door-lock device that answers as told and records its calls. Given the encoder station,
// it also notes whether every encoder call ran at the station's turn.
class FakeDoorlock : public TBaseDoorlock {
public:
    explicit FakeDoorlock(TEncoderStation* station = nullptr) : station_(station) {}

    void ShowOptions() override;
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    bool IssueCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomNo,
                   const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                   TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override;
    bool ReadCard(int64_t& CardNo) override;
    bool EraseCard() override;

    bool IssueOk = true;
    std::optional<int64_t> IssueCardNo = 123456;  // nothing: the device leaves CardNo alone
    bool ReadOk = true;
    int64_t ReadCardNo = 654321;
    bool EraseOk = true;
    TLogFile* Log = nullptr;          // when set, the device writes its own line on an issue
    std::function<void()> OnIssue;    // runs inside the issue call
    std::function<void()> OnCall;     // runs inside every encoder call, after it was noted

    std::vector<std::string> Calls;   // every call by name, in order
    std::vector<IssueCall> Issued;
    int Reads = 0;
    int Erases = 0;
    bool StationHeldThroughout = true;

private:
    void Note(const std::string& call);

    TEncoderStation* station_;
    std::mutex callsMutex_;
};

class RecordingConnection : public RequestConnection {
public:
    void Write(std::string_view bytes) override
    {
        ++Writes;
        if (!Fail) Bytes.append(bytes);
        // After the bytes, so a test woken by it finds them.
        if (OnWrite) OnWrite();
        if (Fail) throw std::system_error(std::make_error_code(std::errc::broken_pipe));
    }
    bool ClientGone() override { return Gone; }
    // The test keeps the connection alive until the station is idle.
    std::shared_ptr<RequestConnection> Hold() override
    {
        ++Holds;
        return std::shared_ptr<RequestConnection>(this, [](RequestConnection*) {});
    }
    bool RequestNotUtf8() const override { return NotUtf8; }
    std::string Bytes;
    bool Gone = false;  // what ClientGone says
    bool NotUtf8 = false;  // what RequestNotUtf8 says
    int Holds = 0;
    int Writes = 0;
    bool Fail = false;
    std::function<void()> OnWrite;  // runs as the answer is written
};
