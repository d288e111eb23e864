// The door-lock handler on any request text, with a device that always succeeds and a record
// store that is not open (every store call fails and is logged).

#include <exception>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/DoorlockMessageHandlerUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "fuzz/FuzzSupport.h"

namespace {
class AcceptingDoorlock : public TBaseDoorlock {
public:
    bool IssueCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   int64_t& CardNo) override
    {
        CardNo = 42;
        return true;
    }
    bool ReadCard(int64_t& CardNo) override
    {
        CardNo = -1;
        return true;
    }
    bool EraseCard() override { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TLogFile log("/dev/null");
    static TSysOption option("/dev/null");
    static TDoorlockRecordManager store(log);
    static TDoorlockRecordManager reading(log);
    static TRecordCommitter records(reading, store);
    static AcceptingDoorlock device;
    static TEncoderStation station;
    static const DoorlockServices services{option, records, &device, &station};
    if (size == 0) return 0;
    // The first byte picks the settings that change the handler's path.
    option.UseNativeDoorlockDb = data[0] & 1;
    option.SaveDoorlockRecord = data[0] & 2;
    option.DelayMinutes = (data[0] & 4) ? INT32_MIN : 30;
    option.DelayMinutes2 = (data[0] & 8) ? INT32_MAX : 15;

    MemoryConnection connection;
    try {
        TDoorlockMessageHandler(log, services).HandleRequest(connection, std::string(AsText(data + 1, size - 1)));
    } catch (const std::exception&) {
        // An unreadable request: the listener closes the connection without an answer.
        station.WaitIdle();
        records.WaitIdle();
        if (connection.Writes != 0) std::abort();
    }
    // Card operations are answered at the station's turn.
    station.WaitIdle();
    records.WaitIdle();
    CheckAnswer(connection);
    return 0;
}
