#pragma once
// Shared pieces of the window tests: the application object, recorded message boxes,
// a driver for modal dialogs and the process-wide objects on temporary files.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlock/OptionUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/DoorlockServicesUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "gui/Dialogs.h"
#include "gui/MainFormUnit.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"
#include "support/FakeDevices.h"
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

// The process-wide objects on files in a temporary folder; each kind on a port free at start.
struct TestContext {
    TestContext();

    TempDir Dir;
    TOption Option;
    TSysOption SysOption;
    TLogFile Log;
    TDoorlockRecordManager RecordStore;
    TDoorlockRecordManager ReadingStore;  // the same file, as the committer's reading side
    TRecordCommitter Records{ReadingStore, RecordStore};
    TEncoderStation Station;  // closed before anything it runs with is destroyed

    // A clock that stands still, for the door-lock kind's card operations and test dialog.
    TDateTime Clock = *TDateTime::FromParts(2026, 12, 15, 9, 30, 15);
    // The door-lock kind's services with the given driver (or none) on that clock.
    DoorlockServices DoorlockWith(TBaseDoorlock* device)
    {
        return {SysOption, Records, device, &Station, [this] { return Clock; }};
    }
};

// Runs the event loop until done() holds; false after timeoutMs.
bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Rows of a query on the temporary "Client.db", each column as text.
std::vector<std::vector<std::string>> QueryRows(const std::string& databasePath,
                                                const std::string& sql);

// Main windows of any kind on temporary files whose listener serves nothing; message boxes
// are recorded.
class MainFormFixture : public ::testing::Test {
protected:
    std::unique_ptr<TMainForm> MakeForm(InterfaceKind kind = InterfaceKind::Doorlock,
                                        TKindActions actions = {});
    // A step that answers the password prompt with the given entry.
    static ModalDriver::Step Answer(const QString& entry);

    TestContext t;
    RecordedBoxes boxes;
};
