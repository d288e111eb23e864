/*
 * Drives the door-lock test dialog against a fake encoder and checks what reaches the device, the
 * record database, the message boxes and the keyboard focus. A click only starts an operation; the
 * device call runs off the window's thread and its result comes back through the event loop, so a
 * test must process events until Busy() turns false before it looks at results. Tests that need an
 * operation still running hold it with a Latch in the device's OnCall. The last test mixes handler
 * requests with a dialog click to check their common order.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QtTest/QTest>

#include "doorlockservice/DoorlockMessageHandlerUnit.h"
#include "gui/DoorlockTestFormUnit.h"
#include "net/RequestConnection.h"
#include "gui/GuiTestSupport.h"

namespace {
class DoorlockTestFormTest : public ::testing::Test {
protected:
    // What the committer has made durable of the operations run so far.
    std::vector<std::vector<std::string>> Records()
    {
        // The query below reads the file through a connection of its own, so a record still
        // waiting to be committed would be missing without this wait.
        t.Records.WaitIdle();
        return QueryRows(t.Dir.File("Client.db"),
                         "SELECT RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                         "CheckInTime, CheckOutTime, IsCopy, GuestName FROM T_IssueCardRecord");
    }
    // Clicks and waits until the operation's result is back on the window's thread.
    void Click(QPushButton* button)
    {
        button->click();
        EXPECT_TRUE(ProcessEventsUntil([this] { return !form.Busy(); }));
    }

    std::vector<std::vector<std::string>> Rooms()
    {
        t.Records.WaitIdle();
        return QueryRows(t.Dir.File("Client.db"), "SELECT RoomNo, LastCheckInTime FROM T_Room");
    }

    // The order of these members matters: the device uses the station in t, the services use the
    // device, and the form uses the services. Destruction runs backwards, so the form goes first,
    // while everything it refers to and the box recorder still exist.
    TestContext t;
    FakeDoorlock device{&t.Station};
    DoorlockServices services = t.DoorlockWith(&device);
    RecordedBoxes boxes;
    TDoorlockTestForm form{services};
};

TEST_F(DoorlockTestFormTest, OpensWithItsControlsAndTheStayAroundNow)
{
    EXPECT_EQ(form.windowTitle(), "测试");
    EXPECT_EQ(form.size(), QSize(599, 394));
    EXPECT_EQ(form.RoomBuildingCodeTxt->text(), "00");
    EXPECT_EQ(form.RoomFloorCodeTxt->text(), "01");
    EXPECT_EQ(form.RoomNoTxt->text(), "01");
    EXPECT_TRUE(form.CardNoTxt->text().isEmpty());
    EXPECT_FALSE(form.IsCopyCheckBox->isChecked());
    EXPECT_EQ(form.IsCopyCheckBox->text(), "复制");
    struct Named { const char* name; QString text; };
    const Named buttons[] = {{"OpenPortBtn", "打开串口"}, {"beepBtn", "Beep"},
                             {"ClosePortBtn", "关闭串口"}, {"WriteCardBtn", "写卡"},
                             {"ReadCardBtn", "读卡"}, {"EraseCardBtn", "销卡"}};
    for (const Named& b : buttons) {
        auto* button = form.findChild<QPushButton*>(b.name);
        ASSERT_NE(button, nullptr) << b.name;
        EXPECT_EQ(button->text(), b.text);
    }
    QStringList labels;
    for (QLabel* label : form.findChildren<QLabel*>()) labels << label->text();
    for (const char* text : {"楼号:", "楼层:", "房号:", "起始时间：", "到", "卡号"})
        EXPECT_TRUE(labels.contains(text)) << text;

    // From an hour ago to two days on, written when the dialog was made.
    EXPECT_EQ(form.CheckInDateTimeTxt->text(), "2026-12-15 08:30:15");
    // Both texts come from one moment, 2026-12-15 09:30:15: less an hour gives 08:30:15 the same
    // day, plus two days gives the 17th at 09:30:15.
    EXPECT_EQ(form.CheckOutDateTimeTxt->text(), "2026-12-17 09:30:15");
}

TEST_F(DoorlockTestFormTest, PortBeepAndEraseButtonsWorkTheDeviceAtTheStationsTurn)
{
    Click(form.OpenPortBtn);
    Click(form.beepBtn);
    Click(form.EraseCardBtn);
    Click(form.ClosePortBtn);
    // Click waits for each operation to end, so the calls must stand in the order of the clicks,
    // one for each button.
    EXPECT_EQ(device.Calls, std::vector<std::string>({"OpenPort", "Beep", "EraseCard", "ClosePort"}));
    EXPECT_TRUE(device.StationHeldThroughout);
}

TEST_F(DoorlockTestFormTest, ReadShowsTheCardNumberOrZero)
{
    device.ReadOk = false;
    Click(form.ReadCardBtn);
    EXPECT_EQ(form.CardNoTxt->text(), "0");
    device.ReadOk = true;
    // Too large for 32 bits (the unsigned limit is 4294967295), so a number cut down on its way to
    // the text box would show up here.
    device.ReadCardNo = 9876543210LL;
    Click(form.ReadCardBtn);
    EXPECT_EQ(form.CardNoTxt->text(), "9876543210");
    EXPECT_TRUE(device.StationHeldThroughout);
}

TEST_F(DoorlockTestFormTest, WriteWithTheInitialRoomIssuesAndRecordsTheCard)
{
    t.SysOption.SaveDoorlockRecord = true;
    form.CheckInDateTimeTxt->setText("2024-03-05 13:30:00");
    form.CheckOutDateTimeTxt->setText("2024-03-07 14:30:00");
    Click(form.WriteCardBtn);

    ASSERT_EQ(device.Issued.size(), 1u);
    const IssueCall& call = device.Issued[0];
    EXPECT_EQ(call.RegisterId, "");
    EXPECT_EQ(call.BuildingCode, "00");
    EXPECT_EQ(call.FloorCode, "01");
    EXPECT_EQ(call.RoomNo, "01");
    EXPECT_EQ(call.GuestName, "Test");
    EXPECT_EQ(call.StartDate.ToString(), "2024-03-05 13:30:00");
    EXPECT_EQ(call.StartTime.ToString(), "2024-03-05 13:30:00");
    EXPECT_EQ(call.EndDate.ToString(), "2024-03-07 14:30:00");
    EXPECT_EQ(call.EndTime.ToString(), "2024-03-07 14:30:00");
    EXPECT_FALSE(call.IsCopy);
    EXPECT_TRUE(device.StationHeldThroughout);

    // The room is building, floor and room code joined: "00" + "01" + "01" gives "000101". The
    // unchecked copy box is stored as "0", and the last check-in equals the check-in of this card.
    const std::vector<std::vector<std::string>> expected = {
        {"", "123456", "000101", "1", "2024-03-05 13:30:00", "2024-03-05 13:30:00",
         "2024-03-07 14:30:00", "0", "Test"}};
    EXPECT_EQ(Records(), expected);
    EXPECT_TRUE(Rooms().empty());  // the room store is off
    EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(DoorlockTestFormTest, AnUnreadableTimeIsShownAndNothingIsCalled)
{
    // Both stores are switched on so that the empty tables at the end show that nothing was
    // recorded, not merely that recording was off.
    t.SysOption.SaveDoorlockRecord = true;
    t.SysOption.UseNativeDoorlockDb = true;
    struct Case { QString checkIn, checkOut, bad; };
    // One bad field at a time: month 13 in the check-in, then a word in the check-out behind a
    // valid check-in. The box must quote the bad field, so the second case also shows that the
    // check-out is looked at.
    const Case cases[] = {
        {"2024-13-01 10:00:00", "2024-03-07 14:30:00", "2024-13-01 10:00:00"},
        {"2024-03-05 13:30:00", "tomorrow", "tomorrow"},
    };
    for (const Case& c : cases) {
        // Boxes add up over the cases; clearing them lets the size check count this case's box
        // alone.
        boxes.Shown.clear();
        form.CheckInDateTimeTxt->setText(c.checkIn);
        form.CheckOutDateTimeTxt->setText(c.checkOut);
        Click(form.WriteCardBtn);
        ASSERT_EQ(boxes.Shown.size(), 1u);
        EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.Shown[0].Text, "'" + c.bad + "' is not a valid date and time");
    }
    EXPECT_TRUE(device.Calls.empty());
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(Rooms().empty());
}

// Holds a device call until released (at most three seconds, so that a window that waits for
// the encoder on its own thread makes the test fail instead of hanging).
class Latch {
public:
    void Wait()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Polled by the thread that makes the device call. Running out of time returns just as an
        // opened latch does, so a test has to check for itself that the operation was still held.
        while (!open_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void Open() { open_ = true; }
    // Makes the latch hold the next operation. Call it only after the held operation has ended: a
    // waiter looks about once a millisecond and could miss an Open() that is followed at once by
    // Close().
    void Close() { open_ = false; }

private:
    // Atomic because the test's thread sets it while the thread of the device call reads it.
    std::atomic<bool> open_{false};
};

// Counts the paint events of a widget.
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++Paints;
        // False lets the event go on to the form, so counting does not stop the painting.
        return false;
    }
    int Paints = 0;
};

TEST_F(DoorlockTestFormTest, TheWindowKeepsRepaintingWithItsButtonsDisabledWhileTheEncoderWorks)
{
    Latch latch;
    device.OnCall = [&latch] { latch.Wait(); };
    form.show();
    PaintCounter painted;
    form.installEventFilter(&painted);
    const QList<QPushButton*> buttons = {form.OpenPortBtn,  form.beepBtn,     form.ClosePortBtn,
                                         form.WriteCardBtn, form.ReadCardBtn, form.EraseCardBtn};
    for (QPushButton* start : buttons) {
        SCOPED_TRACE(start->objectName().toStdString());
        QElapsedTimer clock;
        clock.start();
        start->click();
        // The latch holds the call for up to three seconds, so a click that ran the device call
        // itself would take far longer than this limit.
        EXPECT_LT(clock.elapsed(), 1000) << "the click waited for the encoder";
        EXPECT_TRUE(form.Busy());
        for (QPushButton* button : buttons) EXPECT_FALSE(button->isEnabled());

        // The event loop runs: timers fire and the window repaints.
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(5);
        // Drops the paints from show() and from earlier buttons; update() only queues a new one,
        // which needs a running event loop to arrive.
        painted.Paints = 0;
        form.update();
        // Five ticks of 5 ms need about 25 ms. The limit of 2000 ms stays below the latch's three
        // seconds, so that the loop is judged while the encoder is still held.
        EXPECT_TRUE(ProcessEventsUntil([&] { return ticks >= 5 && painted.Paints > 0; }, 2000));
        EXPECT_TRUE(form.Busy()) << "the operation ended before the encoder was released";

        latch.Open();
        EXPECT_TRUE(ProcessEventsUntil([&] { return !form.Busy(); }));
        for (QPushButton* button : buttons) EXPECT_TRUE(button->isEnabled());
        latch.Close();
    }
    // One call for each button in the order of the list; the write button appears as IssueCard.
    EXPECT_EQ(device.Calls, std::vector<std::string>({"OpenPort", "Beep", "ClosePort", "IssueCard",
                                                      "ReadCard", "EraseCard"}));
    EXPECT_TRUE(device.StationHeldThroughout);
}

// The keyboard goes where a user's keys would: the application's focus widget, else the
// active window.
void Press(Qt::Key key)
{
    QWidget* target = QApplication::focusWidget();
    if (!target) target = QApplication::activeWindow();
    // A fatal assertion leaves only this function, not the test that called it, which goes on with
    // the failure recorded.
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, key);
}

void Type(const QString& text)
{
    QWidget* target = QApplication::focusWidget();
    if (!target) target = QApplication::activeWindow();
    ASSERT_NE(target, nullptr);
    QTest::keyClicks(target, text);
}

QString FocusName()
{
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QStringLiteral("(none)");
}

// Disabling the busy buttons must not hand the keyboard to a text box: keys typed while the
// encoder works change no field, and afterwards the focus is back on the button, so that Space
// repeats the operation for the same room. Every button, started from the keyboard and with the
// mouse, on an encoder that takes its time.
TEST_F(DoorlockTestFormTest, TheButtonKeepsTheKeyboardThroughItsOperation)
{
    Latch latch;
    device.OnCall = [&latch] { latch.Wait(); };
    device.ReadOk = true;
    device.ReadCardNo = 4242;
    form.show();
    form.activateWindow();
    // Qt reports a focus widget only for the active window, so the focus checks mean nothing
    // before the window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    const QList<QLineEdit*> edits = {form.RoomBuildingCodeTxt, form.RoomFloorCodeTxt,
                                     form.RoomNoTxt,           form.CheckInDateTimeTxt,
                                     form.CheckOutDateTimeTxt, form.CardNoTxt};
    // The fields a read does not fill, as one text.
    auto texts = [&] {
        QStringList all;
        for (QLineEdit* edit : edits)
            if (edit != form.CardNoTxt) all << edit->text();
        return all.join(" | ").toStdString();
    };
    QStringList initial;
    for (QLineEdit* edit : edits) initial << edit->text();
    const std::string before = texts();
    const QList<QPushButton*> buttons = {form.OpenPortBtn,  form.beepBtn,     form.ClosePortBtn,
                                         form.WriteCardBtn, form.ReadCardBtn, form.EraseCardBtn};
    for (const bool keyboard : {true, false}) {
        for (QPushButton* button : buttons) {
            SCOPED_TRACE(button->objectName().toStdString() + (keyboard ? " by Space" : " by mouse"));
            // Undoes what the previous round left, such as the card number of a read, so that each
            // button starts from the same fields.
            for (int i = 0; i < edits.size(); ++i) edits[i]->setText(initial[i]);
            const size_t calls = device.Calls.size();
            if (keyboard) {
                button->setFocus(Qt::TabFocusReason);
                Press(Qt::Key_Space);
            } else {
                QTest::mouseClick(button, Qt::LeftButton);
            }
            ASSERT_TRUE(form.Busy());
            // The focus may rest anywhere, or nowhere, as long as it is not in a text box, where
            // typing would change the room or the times.
            EXPECT_FALSE(qobject_cast<QLineEdit*>(QApplication::focusWidget()))
                << FocusName().toStdString();
            // The digit would alter a text box that had the focus, and the space would press a
            // button that was enabled; the latch is still closed, so both arrive during the
            // operation.
            Type("9 ");  // a keyboard user who thinks the button still has the keys
            latch.Open();
            EXPECT_TRUE(ProcessEventsUntil([&] { return !form.Busy(); }));
            latch.Close();
            EXPECT_EQ(QApplication::focusWidget(), button) << FocusName().toStdString();
            EXPECT_EQ(texts(), before);

            // Space again repeats the operation.
            Press(Qt::Key_Space);
            // If Space started nothing, the wait below returns at once because the form is not
            // busy; the count of calls after it catches that case.
            latch.Open();
            EXPECT_TRUE(ProcessEventsUntil([&] { return !form.Busy(); }));
            latch.Close();
            // One call from the first start and one from the repeat. The comparison below is
            // guarded by the same count, since a missing call would put the index past the end.
            EXPECT_EQ(device.Calls.size(), calls + 2);
            if (device.Calls.size() == calls + 2) {
                EXPECT_EQ(device.Calls[calls], device.Calls[calls + 1]);
            }
            EXPECT_EQ(QApplication::focusWidget(), button) << FocusName().toStdString();
        }
    }
    // The write button runs in two rounds, by Space and by mouse, and issues twice in each: 2 * 2
    // = 4.
    EXPECT_EQ(device.Issued.size(), 4u);
    for (const IssueCall& call : device.Issued)
        EXPECT_EQ(call.BuildingCode + call.FloorCode + call.RoomNo, "000101");
}

// A user who goes to a field while the encoder works keeps it when the operation ends.
TEST_F(DoorlockTestFormTest, AFieldChosenDuringTheOperationKeepsTheFocus)
{
    Latch latch;
    device.OnCall = [&latch] { latch.Wait(); };
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.ReadCardBtn->setFocus(Qt::TabFocusReason);
    Press(Qt::Key_Space);
    ASSERT_TRUE(form.Busy());
    // The text boxes stay usable during an operation, so this click takes the focus; the end of
    // the operation must then not pull it back to the button.
    QTest::mouseClick(form.RoomNoTxt, Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), form.RoomNoTxt);
    latch.Open();
    EXPECT_TRUE(ProcessEventsUntil([&] { return !form.Busy(); }));
    EXPECT_EQ(QApplication::focusWidget(), form.RoomNoTxt) << FocusName().toStdString();
}

// A connection for a request served by the door-lock handler in this test.
class KeptConnection : public RequestConnection {
public:
    void Write(std::string_view bytes) override
    {
        std::lock_guard lock(mutex_);
        bytes_.append(bytes);
    }
    bool ClientGone() override { return false; }
    std::shared_ptr<RequestConnection> Hold() override
    {
        // The empty deleter means that the handle owns nothing: this object must outlive every
        // handle, so a test has to let the station finish before its connections go out of scope.
        return std::shared_ptr<RequestConnection>(this, [](RequestConnection*) {});
    }
    std::string Bytes()
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::string bytes_;
};

TEST_F(DoorlockTestFormTest, RequestsAndTheDialogReachTheEncoderInArrivalOrder)
{
    device.ReadOk = false;
    Latch first;
    std::atomic<int> calls{0};
    device.OnCall = [&] {
        // Only the first call is held; the count goes on rising, so the later calls pass straight
        // through.
        if (calls++ == 0) first.Wait();
    };
    KeptConnection a, b, c;
    TDoorlockMessageHandler(t.Log, services).HandleRequest(a, "<R type=\"ReadCard\"/>");
    // Once the count is 1, the first request is at the encoder, and whatever is started from here
    // on has to queue behind it.
    ASSERT_TRUE(ProcessEventsUntil([&] { return calls == 1; }));
    // While the encoder works on the first request: the dialog, then two more requests.
    form.WriteCardBtn->click();
    TDoorlockMessageHandler(t.Log, services).HandleRequest(b, "<R type=\"EraseCard\"/>");
    TDoorlockMessageHandler(t.Log, services).HandleRequest(c, "<R type=\"ReadCard\"/>");
    first.Open();
    EXPECT_TRUE(ProcessEventsUntil([&] { return !form.Busy(); }));
    // Busy() covers only the dialog's own operation; the two requests queued after it may still be
    // running, and their answers are read below.
    t.Station.WaitIdle();
    EXPECT_EQ(device.Calls,
              std::vector<std::string>({"ReadCard", "IssueCard", "EraseCard", "ReadCard"}));
    EXPECT_NE(b.Bytes().find("注销卡成功"), std::string::npos);
    EXPECT_NE(a.Bytes().find("读卡失败"), std::string::npos);
    EXPECT_NE(c.Bytes().find("读卡失败"), std::string::npos);
    EXPECT_TRUE(device.StationHeldThroughout);
}
}  // namespace
