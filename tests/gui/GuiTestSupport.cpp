/*
 * Supports the window tests: it records message boxes instead of showing them, answers modal
 * dialogs from a timer, runs the event loop until a condition holds, and sets up settings and
 * databases in a test directory. Modal dialogs block their caller in a nested event loop, so
 * ModalDriver works from inside that loop, taking one step for each dialog that opens. QueryRows
 * reads the stored rows back through a separate read-only connection.
 */
#include "gui/GuiTestSupport.h"

#include <future>
#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QDialog>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "gui/CheckPasswordFormUnit.h"
#include "support/Process.h"
#include "support/QtTestEnvironment.h"

namespace {
// Registered while statics are initialised, before the tests run; googletest owns the environment
// and deletes it.
[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);
}  // namespace

RecordedBoxes::RecordedBoxes()
{
    // The recorder holds this object's address, which is why the destructor has to remove it.
    MessageBoxes::SetRecorder([this](const MessageBoxes::Shown& box) { Shown.push_back(box); });
}

RecordedBoxes::~RecordedBoxes()
{
    MessageBoxes::SetRecorder({});
}

ModalDriver::ModalDriver(std::vector<Step> steps) : steps_(std::move(steps))
{
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
}

ModalDriver::~ModalDriver()
{
    timer_.stop();
    EXPECT_EQ(next_, steps_.size()) << "not every expected dialog opened";
}

void ModalDriver::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    // Comparing with last_ gives each dialog a single step, although the timer finds it open on
    // many ticks.
    if (modal && modal != last_ && next_ < steps_.size()) {
        last_ = modal;
        ticks_ = 0;
        // last_ and next_ are both moved on before the step runs, because a step may open another
        // dialog and so enter Poll again.
        steps_[next_++](modal);
        return;
    }
    if (!modal) {
        ticks_ = 0;
        return;
    }
    if (++ticks_ > 500) {  // a dialog left open for five seconds
        ADD_FAILURE() << "modal dialog " << modal->objectName().toStdString() << " left open";
        ticks_ = 0;
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        else modal->close();
    }
}

bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // timeout.
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

TestContext::TestContext()
    : Option(Dir.File("Option.ini")),
      SysOption(Dir.File("Option.ini")),
      Log(Dir.File("test.LOG")),
      RecordStore(Log),
      ReadingStore(Log)
{
    const std::string database = Dir.File("Client.db");
    EXPECT_EQ(TDoorlockRecordManager::CreateDatabase(database), "");
    EXPECT_TRUE(RecordStore.Open(database));
    EXPECT_TRUE(ReadingStore.Open(database));
    // A setting of 0 is refused; free ports stand in for the real ones.
    SysOption.DoorlockPortNo = FreePort();
    SysOption.PolicePortNo = FreePort();
    SysOption.MemberPortNo = FreePort();
    SysOption.Password = "secret";  // a plain password, as a hand-edited file would hold
}

std::vector<std::vector<std::string>> QueryRows(const std::string& databasePath,
                                                const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails, and it must be closed too.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << databasePath;
        return rows;
    }
    // Declared before the statement so that it is destroyed after it: sqlite3_close refuses while
    // a statement is still open.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, sqlite3_close);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
        return rows;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    while (sqlite3_step(raw) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(raw); ++i) {
            const auto* text = sqlite3_column_text(raw, i);
            // A NULL column comes back as "", so callers cannot tell it from an empty text.
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::unique_ptr<TMainForm> MainFormFixture::MakeForm(InterfaceKind kind, TKindActions actions)
{
    return std::make_unique<TMainForm>(kind, t.SysOption, t.Log,
                                       [](RequestConnection&, const std::string&) {},
                                       std::move(actions));
}

ModalDriver::Step MainFormFixture::Answer(const QString& entry)
{
    // The entry is captured by value because the step runs later, from the timer. If the dialog is
    // of another type, the assertion leaves only this step, and Poll rejects the dialog after its
    // five seconds.
    return [entry](QWidget* dialog) {
        auto* prompt = qobject_cast<TCheckPasswordForm*>(dialog);
        ASSERT_NE(prompt, nullptr);
        prompt->edtPswd->setText(entry);
        prompt->btnOK->click();
    };
}
