#pragma once
// Shared pieces of the window tests: the application object, recorded message boxes,
// a driver for modal dialogs, a recording door-lock device and a context on temporary files.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlock/OptionUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "gui/Dialogs.h"
#include "service/LogFileUnit.h"
#include "service/ServerContext.h"
#include "service/SysOptionUnit.h"
#include "support/TestSupport.h"

// Records every message box while alive; each counts as answered with OK.
class RecordedBoxes {
public:
    RecordedBoxes();
    ~RecordedBoxes();
    RecordedBoxes(const RecordedBoxes&) = delete;
    RecordedBoxes& operator=(const RecordedBoxes&) = delete;

    std::vector<MessageBoxes::Shown> Shown;
};

// Works modal dialogs from inside their own event loops: each step runs once on the next
// modal dialog that opens. A dialog still waiting after five seconds is rejected and the
// test fails, so nothing waits for a person.
class ModalDriver {
public:
    using Step = std::function<void(QWidget* dialog)>;
    explicit ModalDriver(std::vector<Step> steps);
    ~ModalDriver();
    ModalDriver(const ModalDriver&) = delete;
    ModalDriver& operator=(const ModalDriver&) = delete;

    size_t StepsRun() const { return next_; }

private:
    void Poll();

    std::vector<Step> steps_;
    size_t next_ = 0;
    QPointer<QWidget> last_;
    QTimer timer_;
    int ticks_ = 0;
};

struct IssueCall {
    std::string RegisterId, BuildingCode, FloorCode, RoomNo, GuestName;
    TDateTime StartDate, StartTime, EndDate, EndTime;
    bool IsCopy = false;
};

// A door-lock device that records its calls and whether each ran at the station's turn.
class RecordingDoorlock : public TBaseDoorlock {
public:
    explicit RecordingDoorlock(TEncoderStation& station) : station_(station) {}

    void ShowOptions() override { Calls.push_back("ShowOptions"); }
    bool OpenPort() override { Note("OpenPort"); return true; }
    void Beep() override { Note("Beep"); }
    bool ClosePort() override { Note("ClosePort"); return true; }
    bool IssueCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomNo,
                   const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                   TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override;
    bool ReadCard(int64_t& CardNo) override;
    bool EraseCard() override { Note("EraseCard"); return true; }

    std::vector<std::string> Calls;
    std::vector<IssueCall> Issues;
    bool StationHeldThroughout = true;
    bool IssueSucceeds = true;
    int64_t IssuedCardNo = 4200000017;
    std::optional<int64_t> CardOnEncoder;
    std::function<void()> OnCall;  // runs inside every encoder call (after it was noted)

private:
    void Note(const std::string& call);

    TEncoderStation& station_;
    std::mutex callsMutex_;
};

// The process-wide objects on files in a temporary folder; listener port 0 (any free port).
struct TestContext {
    TestContext();

    TempDir Dir;
    TOption Option;
    TSysOption SysOption;
    TLogFile Log;
    TDoorlockRecordManager RecordStore;
    ServerContext Context;
    TEncoderStation Station;  // last: closed before anything it runs with is destroyed
};

// Runs the event loop until done() holds; false after timeoutMs.
bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Rows of a query on the temporary "Client.db", each column as text.
std::vector<std::vector<std::string>> QueryRows(const std::string& databasePath,
                                                const std::string& sql);
