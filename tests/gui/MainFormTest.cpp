/*
 * Drives the main window of each interface kind through its menus, tool bar, closing and stop
 * signal, and checks its listener, its memo and its status bar. MakeForm builds a window from the
 * settings in the shared context, so a test changes ports there before calling it. A trigger that
 * opens a modal dialog does not return until the dialog ends, so a ModalDriver with the steps to
 * run inside it has to exist beforehand. Message boxes never block; they collect in the fixture's
 * list, where the tests count and compare them.
 */
#include <memory>
#include <thread>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

#include "gui/DoorlockTestFormUnit.h"
#include "gui/GuiTestSupport.h"
#include "gui/AboutFormUnit.h"
#include "gui/ChangePasswordFormUnit.h"
#include "gui/CheckPasswordFormUnit.h"
#include "gui/KindActionsUnit.h"
#include "gui/MainFormUnit.h"
#include "gui/SignalNotifierUnit.h"
#include "service/LinkStatusUnit.h"
#include "member/BaseMemberUnit.h"
#include "police/BasePoliceUnit.h"

#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QTimer>
#include <pthread.h>
#include <signal.h>

namespace {
// For listeners that only find or occupy a port; a request reaching one of them would get no
// answer.
const TcpListener::Serve kServeNothing = [](RequestConnection&, const std::string&) {};

const QString kStopLine = QStringLiteral("接口监听服务器已经停止。");

class MainFormTest : public MainFormFixture {
protected:
    // Has the signature of a driver step, so tests pass it by name or call it at the end of a
    // longer step. The widget must be a QDialog, since the cast is not checked.
    static void Cancel(QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); }
};

TEST_F(MainFormTest, EachKindNamesItsInterfaceAndStartsItsListener)
{
    struct Case { InterfaceKind kind; QString title; QString startLine; };
    const Case cases[] = {
        {InterfaceKind::Doorlock, "恒舟Hoteva门锁接口", "门锁接口监听服务器已经启动..."},
        {InterfaceKind::Police, "恒舟Hoteva公安接口", "公安接口监听服务器已经启动..."},
        {InterfaceKind::Member, "恒舟Hoteva会员卡接口", "会员卡接口监听服务器已经启动..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        auto form = MakeForm(c.kind);
        EXPECT_EQ(form->windowTitle(), c.title);
        // The title for message boxes is process-wide and follows the window made last, so it is
        // compared anew for each kind.
        EXPECT_EQ(MessageBoxes::ApplicationTitle(), c.title);
        // A display name set by the program would be appended to every dialog's caption.
        EXPECT_NE(QApplication::applicationDisplayName(), c.title);
        // Compares the whole memo, so the start line must be the only text in a new window.
        EXPECT_EQ(form->InfoMemo->toPlainText(), c.startLine);
        EXPECT_TRUE(form->Service.Active());
    }
    EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(MainFormTest, EachKindListensOnItsOwnPort)
{
    // Three free ports, each found by a listener of its own and released again.
    int ports[3];
    for (int& port : ports) {
        // The probe lives for one pass of the loop, so its port is free again before a window
        // tries to listen on it.
        TcpListener probe(kServeNothing);
        probe.Start(0);
        port = probe.Port();
    }
    // Set before any window exists, because a window already listens when MakeForm returns. Three
    // different ports show that a kind does not read another kind's setting.
    t.SysOption.DoorlockPortNo = ports[0];
    t.SysOption.PolicePortNo = ports[1];
    t.SysOption.MemberPortNo = ports[2];
    const InterfaceKind kinds[] = {InterfaceKind::Doorlock, InterfaceKind::Police,
                                   InterfaceKind::Member};
    for (int i = 0; i < 3; ++i) {
        auto form = MakeForm(kinds[i]);
        EXPECT_EQ(form->Service.Port(), ports[i]);
    }
}

TEST_F(MainFormTest, MenusToolBarAndActionsAreLaidOutAsNamed)
{
    auto form = MakeForm();
    const QList<QAction*> menus = form->MainMenu->actions();
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->text(), "文件(&F)");
    EXPECT_EQ(menus[1]->text(), "工具(&T)");
    EXPECT_EQ(menus[2]->text(), "帮助(&H)");
    EXPECT_EQ(menus[0]->menu(), form->FileMenu);
    EXPECT_EQ(menus[1]->menu(), form->ToolMenu);
    EXPECT_EQ(menus[2]->menu(), form->HelpMenu);

    // Turns a menu into "name=caption" entries with "-" for a separator, so names, captions and
    // order are compared at once: the separator N1 becomes "N1=-".
    auto items = [](QMenu* menu) {
        QStringList names;
        for (QAction* a : menu->actions())
            names << a->objectName() + "=" + (a->isSeparator() ? "-" : a->text());
        return names;
    };
    EXPECT_EQ(items(form->FileMenu), QStringList({"ExitMenuItem=退出(&X)"}));
    EXPECT_EQ(items(form->ToolMenu),
              QStringList({"OptionMenuItem=选项(&O)...", "T1=测试(&T)", "N1=-",
                           "ChangePasswordMenuItem=更改管理员密码(&C)"}));
    EXPECT_EQ(items(form->HelpMenu), QStringList({"AboutMenuItem=关于(&A)..."}));

    struct ActionCase { const char* name; QString caption; bool hasPicture; };
    const ActionCase actions[] = {
        {"ExitAction", "退出(&X)", true},
        {"OptionAction", "选项(&O)...", true},
        {"ChangePasswordAction", "更改管理员密码(&C)", true},
        {"AboutAction", "关于(&A)...", true},
        {"TestAction", "测试(&T)", false},
    };
    for (const ActionCase& a : actions) {
        SCOPED_TRACE(a.name);
        auto* action = form->findChild<QAction*>(a.name);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), a.caption);
        // Compares presence with expectation, so an unexpected picture on TestAction fails just as
        // a missing one on the others does.
        EXPECT_EQ(!action->icon().isNull(), a.hasPicture);
    }

    QStringList bar;
    for (QAction* a : form->ToolBar->actions()) {
        if (a->isSeparator()) {
            bar << a->objectName();
        } else {
            // Looks up the button that stands for the action in the bar. Its default action tells
            // what a click triggers, so "ExitButton:ExitAction" covers both the name and the
            // wiring.
            auto* button = qobject_cast<QToolButton*>(form->ToolBar->widgetForAction(a));
            ASSERT_NE(button, nullptr);
            bar << button->objectName() + ":" + button->defaultAction()->objectName();
        }
    }
    EXPECT_EQ(bar, QStringList({"OptionButton:OptionAction",
                                "ChangePasswordButton:ChangePasswordAction", "ToolButton1",
                                "HelpButton:AboutAction", "ToolButton2", "ExitButton:ExitAction"}));
    EXPECT_EQ(form->ToolBar->objectName(), "ToolBar");
    EXPECT_EQ(form->InfoMemo->objectName(), "InfoMemo");
    EXPECT_FALSE(form->InfoMemo->isReadOnly());
    EXPECT_EQ(form->statusBar(), form->StatusBar);
    EXPECT_TRUE(form->StatusBar->currentMessage().isEmpty());
}

TEST_F(MainFormTest, OpensCentredWithItsOuterSize)
{
    auto form = MakeForm();
    // The frame belongs to the outer size, and the layout gives the memo its final size, only once
    // the window is shown.
    form->show();
    const QRect frame = form->frameGeometry();
    EXPECT_EQ(frame.size(), QSize(873, 500));
    const QRect area = form->screen()->availableGeometry();
    // Halving an odd width or height can move a centre by one pixel. One pixel on each axis adds
    // up to a distance of 2, which is allowed.
    EXPECT_LE((frame.center() - area.center()).manhattanLength(), 2);
    EXPECT_EQ(form->InfoMemo->size(), QSize(857, 401));
}

TEST_F(MainFormTest, APortInUseIsShownOnceAndTheWindowStillOpens)
{
    // Stays alive to the end of the test, so the port remains taken while the window tries to bind
    // it. Port 0 lets the system choose a free one.
    TcpListener occupant(kServeNothing);
    occupant.Start(0);
    t.SysOption.DoorlockPortNo = occupant.Port();

    auto form = MakeForm();
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.Shown[0].Title, "恒舟Hoteva门锁接口");
    EXPECT_EQ(boxes.Shown[0].Text, "Could not bind socket. Address and port are already in use.");
    // The start line is written even though the bind failed; Active() is what tells whether the
    // listener runs.
    EXPECT_EQ(form->InfoMemo->toPlainText(), "门锁接口监听服务器已经启动...");
    EXPECT_FALSE(form->Service.Active());
    form->show();
    EXPECT_TRUE(form->isVisible());
}

// 0 would make the listener pick any free port; as a setting it is wrong like 70000.
TEST_F(MainFormTest, APortSettingOutsideOneTo65535IsRefused)
{
    // These are the values just outside the valid range on both sides, plus a negative one.
    for (int port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        // The fixture's list outlives the window of one pass; without clearing it, the count of
        // one would fail from the second port on.
        boxes.Shown.clear();
        t.SysOption.DoorlockPortNo = port;
        auto form = MakeForm();
        ASSERT_EQ(boxes.Shown.size(), 1u);
        EXPECT_EQ(boxes.Shown[0].Text, QString("Invalid port number %1.").arg(port));
        EXPECT_FALSE(form->Service.Active());
    }
}

// Right-clicking the tool bar or the menu bar must not offer a menu that hides the tool bar.
TEST_F(MainFormTest, NoRightClickMenuCanHideTheToolBar)
{
    auto form = MakeForm();
    form->show();
    // Both widgets get the event directly, so the result does not depend on where the mouse
    // pointer is.
    for (QWidget* target : {static_cast<QWidget*>(form->ToolBar), static_cast<QWidget*>(form->MainMenu)}) {
        SCOPED_TRACE(target->objectName().toStdString());
        QString popupSeen;
        // A menu would run its own event loop: look at it from inside, then close it.
        QTimer::singleShot(50, [&] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                popupSeen = popup->metaObject()->className();
                popup->close();
            }
        });
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2), target->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(target, &click);
        // The lambda writes to popupSeen by reference, so the timer must have fired before this
        // pass ends. Waiting 100 ms covers its 50 ms delay, also when no menu opened and sendEvent
        // returned at once.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 100) QApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(popupSeen, "");
    }
    EXPECT_TRUE(form->ToolBar->isVisible());
}

// A stop signal closes the window like the operator would, but asks no password: not when
// nothing is open, and not when it arrives while the close prompt is waiting.
TEST_F(MainFormTest, AStopSignalClosesTheWindowWithoutThePassword)
{
    sigset_t stop, saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // SIGTERM must be blocked before the notifier is created and the signal is sent. Unblocked and
    // without a handler, its default action would end the whole test process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &saved), 0);
    for (bool promptOpen : {false, true}) {
        SCOPED_TRACE(promptOpen);
        auto form = MakeForm();
        // Declared after the window and so destroyed before it; the notifier can never signal a
        // window that has gone.
        TSignalNotifier notifier(stop);
        QObject::connect(&notifier, &TSignalNotifier::Received, form.get(), &TMainForm::CloseBySignal);
        form->show();
        if (promptOpen) {
            // The step sends the signal while the prompt's event loop runs and then returns
            // without answering the prompt. Only the signal can end it, and close() must then
            // report true as if the password had been given.
            ModalDriver driver({[](QWidget* dialog) {
                ASSERT_NE(qobject_cast<TCheckPasswordForm*>(dialog), nullptr);
                pthread_kill(pthread_self(), SIGTERM);
            }});
            EXPECT_TRUE(form->close());
        } else {
            // Without steps, a password prompt opened by the signal would fail the test.
            ModalDriver driver({});
            pthread_kill(pthread_self(), SIGTERM);
            QElapsedTimer waited;
            waited.start();
            // The signal reaches the window through the event loop, so events are processed until
            // the window is hidden, for five seconds at most.
            while (form->isVisible() && waited.elapsed() < 5000)
                QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        EXPECT_FALSE(form->isVisible());
        EXPECT_TRUE(boxes.Shown.empty());
    }
    // Restored after the loop, when both notifiers are gone, so later tests start with the mask
    // they expect.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST_F(MainFormTest, DestroyingStopsTheListenerThenAddsTheStopLine)
{
    auto form = MakeForm();
    // reset() clears the unique_ptr before it deletes the window, so the lambda, which runs during
    // destruction, cannot go through form and needs its own pointer.
    TMainForm* raw = form.get();
    QString memoAtStop;
    // Starts as true so that the test also fails if the memo never changes.
    bool activeAtStop = true;
    QObject::connect(form->InfoMemo, &QPlainTextEdit::textChanged, [&] {
        memoAtStop = raw->InfoMemo->toPlainText();
        // Sampled at the moment the stop line is added, which proves the order: the listener has
        // to be inactive by then.
        activeAtStop = raw->Service.Active();
    });
    form.reset();
    EXPECT_EQ(memoAtStop, "门锁接口监听服务器已经启动...\n" + kStopLine);
    EXPECT_FALSE(activeAtStop);
}

TEST_F(MainFormTest, CancellingTheClosePromptKeepsTheWindowServing)
{
    auto form = MakeForm();
    form->show();
    {
        ModalDriver driver({Cancel});
        // QWidget::close() returns false when the window refuses the close event, here because the
        // prompt was cancelled.
        EXPECT_FALSE(form->close());
    }
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->Service.Active());
}

TEST_F(MainFormTest, AWrongThenTheRightPasswordClosesTheWindow)
{
    auto form = MakeForm();
    form->show();
    bool keptOpen = false;
    QString entryKept;
    {
        // Both attempts are made in one step, because the driver runs a step once per dialog and
        // the prompt stays open after the wrong entry.
        ModalDriver driver({[&](QWidget* dialog) {
            auto* prompt = qobject_cast<TCheckPasswordForm*>(dialog);
            ASSERT_NE(prompt, nullptr);
            EXPECT_EQ(prompt->windowTitle(), "请输入管理员密码");
            // Differs from the right password in case alone, so the comparison has to be
            // case-sensitive.
            prompt->edtPswd->setText("Secret");
            prompt->btnOK->click();
            // A finished dialog would be hidden; being visible with result 0 means that the wrong
            // password left it waiting.
            keptOpen = prompt->isVisible() && prompt->result() == 0;
            entryKept = prompt->edtPswd->text();
            // Spaces and tabs around the entry are ignored: " secret\t" counts as "secret".
            prompt->edtPswd->setText(" secret\t");
            prompt->btnOK->click();
        }});
        EXPECT_TRUE(form->close());
    }
    EXPECT_TRUE(keptOpen);
    EXPECT_EQ(entryKept, "Secret");
    // The one box comes from the wrong entry; the accepted one closes without a message.
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Text, "密码错误 ！");
    EXPECT_EQ(boxes.Shown[0].Title, "提示");
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainFormTest, TheExitActionAsksForThePasswordToo)
{
    auto form = MakeForm();
    form->show();
    {
        ModalDriver driver({Cancel});
        form->ExitMenuItem->trigger();
    }
    EXPECT_TRUE(form->isVisible());
}

TEST_F(MainFormTest, OptionsOpenOnlyAfterThePasswordAndOnlyWithADevice)
{
    FakeDoorlock device(&t.Station);
    const DoorlockServices services = t.DoorlockWith(&device);
    auto form = MakeForm(InterfaceKind::Doorlock, DoorlockActions(services));
    {
        ModalDriver driver({Cancel});
        form->OptionMenuItem->trigger();
    }
    EXPECT_TRUE(device.Calls.empty());
    {
        // A new driver for the second prompt, since the step of the first one is used up.
        ModalDriver driver({Answer("secret")});
        form->OptionButton->click();
    }
    EXPECT_EQ(device.Calls, std::vector<std::string>({"ShowOptions"}));

    const DoorlockServices noDevice = t.DoorlockWith(nullptr);
    form = MakeForm(InterfaceKind::Doorlock, DoorlockActions(noDevice));
    {
        ModalDriver driver({Answer("secret")});
        form->OptionAction->trigger();  // no device: the prompt, then nothing
    }
    // Still the one call from the window with a device: the right password alone opens nothing
    // when the services hold no device.
    EXPECT_EQ(device.Calls.size(), 1u);
}

TEST_F(MainFormTest, ChangingThePasswordAsksForTheCurrentOneFirst)
{
    auto form = MakeForm();
    bool changeOpened = false;
    {
        // There is one step, for the prompt. If the change dialog opened in spite of the cancel,
        // no step would be left for it and the driver would fail the test.
        ModalDriver driver({Cancel});
        form->ChangePasswordAction->trigger();
    }
    {
        // Steps are taken in the order the dialogs open: the first answers the prompt, the second
        // receives the dialog that follows it.
        ModalDriver driver({Answer("secret"), [&](QWidget* dialog) {
            changeOpened = qobject_cast<TChangePasswordForm*>(dialog) != nullptr;
            Cancel(dialog);
        }});
        form->ChangePasswordMenuItem->trigger();
    }
    EXPECT_TRUE(changeOpened);
}

TEST_F(MainFormTest, TheAboutActionOpensTheAboutBoxWithoutAPasswordOrOwner)
{
    auto form = MakeForm();
    for (QAction* trigger : {form->AboutMenuItem, form->AboutAction}) {
        bool aboutOpened = false;
        {
            ModalDriver driver({[&](QWidget* dialog) {
                auto* about = qobject_cast<TAboutForm*>(dialog);
                // The title label is read here because it has to name the running kind. The
                // missing parent means that the box is not owned by the main window.
                aboutOpened = about != nullptr && about->parentWidget() == nullptr &&
                              about->lblAppTitle->text() == "恒舟Hoteva门锁接口";
                qobject_cast<QDialog*>(dialog)->accept();
            }});
            trigger->trigger();
        }
        EXPECT_TRUE(aboutOpened);
    }
}

TEST_F(MainFormTest, TheTestActionOpensTheTestDialogWithoutAPassword)
{
    FakeDoorlock device(&t.Station);
    const DoorlockServices services = t.DoorlockWith(&device);
    auto form = MakeForm(InterfaceKind::Doorlock, DoorlockActions(services));
    bool testOpened = false;
    {
        ModalDriver driver({[&](QWidget* dialog) {
            testOpened = qobject_cast<TDoorlockTestForm*>(dialog) != nullptr;
            Cancel(dialog);
        }});
        form->T1->trigger();
    }
    EXPECT_TRUE(testOpened);
}

TEST_F(MainFormTest, TheTestActionDoesNothingWithoutTheKindsDevice)
{
    const DoorlockServices noDevice = t.DoorlockWith(nullptr);
    // The wrappers exist but hold a null device, the state of a kind whose device could not be
    // provided.
    TLockedDevice<TBaseMember> noMember(nullptr);
    TLockedDevice<TBasePolice> noPolice(nullptr);
    const std::pair<InterfaceKind, TKindActions> kinds[] = {
        {InterfaceKind::Doorlock, DoorlockActions(noDevice)},
        {InterfaceKind::Member, MemberActions(noMember)},
        {InterfaceKind::Police, PoliceActions(noPolice)},
    };
    for (const auto& [kind, actions] : kinds) {
        auto form = MakeForm(kind, actions);
        // A new driver for each kind, so a dialog opened by one of them is reported under that
        // kind's window.
        ModalDriver driver({});
        form->TestAction->trigger();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    EXPECT_TRUE(boxes.Shown.empty());
}
}  // namespace

namespace {

// The FIAS link's state shows in the status bar and follows each change, which the link makes
// on a thread of its own; a kind without a link shows none.
TEST_F(MainFormTest, TheStatusBarFollowsTheLinksStateFromItsThread)
{
    // Declared before the window that gets its address, so it outlives the window.
    TLinkStatus link;
    TKindActions actions;
    actions.Link = &link;
    auto form = MakeForm(InterfaceKind::Doorlock, actions);
    ASSERT_NE(form->FiasLinkLabel, nullptr);
    // Lets pending events run before the first comparison, so the label may be filled through the
    // event loop rather than in the constructor.
    QApplication::processEvents();
    EXPECT_EQ(form->FiasLinkLabel->text(), QStringLiteral("FIAS: 未配置"));
    // join() makes sure that the change has been made before events are processed. The label
    // belongs to the window's thread and is updated there, so it is compared only after
    // processEvents().
    std::thread([&link] { link.Set(TLinkStatus::State::Connecting, "10.0.0.5:5010"); }).join();
    QApplication::processEvents();
    EXPECT_EQ(form->FiasLinkLabel->text(), QStringLiteral("FIAS: 连接中 10.0.0.5:5010"));
    std::thread([&link] { link.Set(TLinkStatus::State::Connected, "10.0.0.5:5010"); }).join();
    QApplication::processEvents();
    EXPECT_EQ(form->FiasLinkLabel->text(), QStringLiteral("FIAS: 已连接 10.0.0.5:5010"));
    // Once the window has gone, a change reaches nothing of it.
    form.reset();
    // A callback left registered would run on a destroyed window here, and processing events
    // afterwards delivers anything still queued for it.
    link.Set(TLinkStatus::State::Connecting, "10.0.0.5:5010");
    QApplication::processEvents();

    auto member = MakeForm(InterfaceKind::Member);
    EXPECT_EQ(member->FiasLinkLabel, nullptr);
}

}  // namespace
