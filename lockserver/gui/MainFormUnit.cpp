/*
 * Builds the main window, starts the request listener as the last step of construction and stops
 * it in the destructor. Menu items and tool buttons lead to one set of shared actions, whose
 * handlers ask for the administrator's password before settings or the password itself can be
 * changed. What the service reports comes back through the observer functions, into the memo or a
 * message box. An operator's close and a stop signal both end in closeEvent, which decides whether
 * the window may go.
 */
#include "gui/MainFormUnit.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QLabel>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>

#include "gui/AboutFormUnit.h"
#include "gui/ChangePasswordFormUnit.h"
#include "gui/CheckPasswordFormUnit.h"
#include "gui/Dialogs.h"
#include "service/LinkStatusUnit.h"
#include "service/SysOptionUnit.h"

namespace {
// The size wanted with the window's frame included. The constructor can only use it as a first
// guess; showEvent takes the frame off once it is known.
const QSize kOuterSize(873, 500);
}

TMainForm::TMainForm(InterfaceKind kind, TSysOption& sysOption, TLogFile& log,
                     TcpListener::Serve serve, TKindActions actions, bool neverBlocks)
    : Service(kind, sysOption, std::move(serve), &log, neverBlocks),
      kind_(kind),
      sysOption_(sysOption),
      actions_(std::move(actions))
{
    setObjectName("TMainForm");
    resize(kOuterSize);
    // No right-click menu of the window itself: it would offer to hide the tool bar.
    setContextMenuPolicy(Qt::PreventContextMenu);

    QStyle* s = style();
    // The desktop theme's picture is used where the theme has one, otherwise the widget style's
    // standard picture.
    ExitAction = CreateAction("ExitAction", QStringLiteral("退出(&X)"),
        QIcon::fromTheme("application-exit", s->standardIcon(QStyle::SP_DialogCloseButton)));
    OptionAction = CreateAction("OptionAction", QStringLiteral("选项(&O)..."),
        QIcon::fromTheme("preferences-system", s->standardIcon(QStyle::SP_FileDialogDetailedView)));
    ChangePasswordAction = CreateAction("ChangePasswordAction", QStringLiteral("更改管理员密码(&C)"),
        QIcon::fromTheme("dialog-password", s->standardIcon(QStyle::SP_DialogApplyButton)));
    AboutAction = CreateAction("AboutAction", QStringLiteral("关于(&A)..."),
        QIcon::fromTheme("help-about", s->standardIcon(QStyle::SP_MessageBoxInformation)));
    TestAction = CreateAction("TestAction", QStringLiteral("测试(&T)"), QIcon());
    connect(ExitAction, &QAction::triggered, this, &TMainForm::ExitActionExecute);
    connect(OptionAction, &QAction::triggered, this, &TMainForm::OptionActionExecute);
    connect(ChangePasswordAction, &QAction::triggered, this,
            &TMainForm::ChangePasswordActionExecute);
    connect(AboutAction, &QAction::triggered, this, &TMainForm::AboutActionExecute);
    connect(TestAction, &QAction::triggered, this, &TMainForm::TestActionExecute);

    MainMenu = menuBar();
    MainMenu->setObjectName("MainMenu");
    FileMenu = MainMenu->addMenu(QStringLiteral("文件(&F)"));
    FileMenu->setObjectName("FileMenu");
    ExitMenuItem = AddMenuItem(FileMenu, "ExitMenuItem", ExitAction);
    ToolMenu = MainMenu->addMenu(QStringLiteral("工具(&T)"));
    ToolMenu->setObjectName("ToolMenu");
    OptionMenuItem = AddMenuItem(ToolMenu, "OptionMenuItem", OptionAction);
    T1 = AddMenuItem(ToolMenu, "T1", TestAction);
    N1 = ToolMenu->addSeparator();
    N1->setObjectName("N1");
    ChangePasswordMenuItem = AddMenuItem(ToolMenu, "ChangePasswordMenuItem", ChangePasswordAction);
    HelpMenu = MainMenu->addMenu(QStringLiteral("帮助(&H)"));
    HelpMenu->setObjectName("HelpMenu");
    AboutMenuItem = AddMenuItem(HelpMenu, "AboutMenuItem", AboutAction);

    ToolBar = addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName("ToolBar");
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    OptionButton = AddToolButton("OptionButton", OptionAction);
    ChangePasswordButton = AddToolButton("ChangePasswordButton", ChangePasswordAction);
    ToolButton1 = ToolBar->addSeparator();
    ToolButton1->setObjectName("ToolButton1");
    HelpButton = AddToolButton("HelpButton", AboutAction);
    ToolButton2 = ToolBar->addSeparator();
    ToolButton2->setObjectName("ToolButton2");
    ExitButton = AddToolButton("ExitButton", ExitAction);

    // The memo keeps its first size when the window is resized, as the operators know it.
    auto* client = new QWidget(this);
    client->setObjectName("ClientArea");
    setCentralWidget(client);
    InfoMemo = new QPlainTextEdit(client);
    InfoMemo->setObjectName("InfoMemo");
    InfoMemo->setGeometry(0, 0, 857, 401);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName("StatusBar");
    setStatusBar(StatusBar);
    if (TLinkStatus* link = actions_.Link) {
        FiasLinkLabel = new QLabel(StatusBar);
        FiasLinkLabel->setObjectName("FiasLinkLabel");
        StatusBar->addPermanentWidget(FiasLinkLabel);
        // Told on the link's thread: shown on the window's.
        QLabel* label = FiasLinkLabel;
        // The text becomes a QString on the link's thread, and only that copy crosses over. The
        // label is the context of the queued call, so Qt drops an update that is still waiting
        // when the label is deleted. The number returned is kept for Unwatch in the destructor.
        linkWatch_ = link->Watch([label](const std::string& text) {
            QMetaObject::invokeMethod(label, [label, shown = QString::fromStdString(text)] { label->setText(shown); },
                                      Qt::QueuedConnection);
        });
    }

    // Must stay last: it starts the service, whose reports are written to InfoMemo, so the widgets
    // have to exist by then.
    FormCreate();
}

TMainForm::~TMainForm()
{
    // The watcher holds a bare pointer to the label, so it is removed while the label still
    // exists; child widgets are deleted later, by the base class destructor. The listener is
    // likewise stopped while InfoMemo can still take a line.
    if (actions_.Link) actions_.Link->Unwatch(linkWatch_);
    StopServer();
}

QAction* TMainForm::CreateAction(const char* name, const QString& caption, const QIcon& icon)
{
    auto* action = new QAction(icon, caption, this);
    action->setObjectName(name);
    return action;
}

// Caption and picture are copied once, when the item is made, so a later change to the action's
// text, icon or enabled state does not reach the menu. The action is also the context of the
// connection, which therefore ends with it.
QAction* TMainForm::AddMenuItem(QMenu* menu, const char* name, QAction* action)
{
    // A menu item only triggers its action; it shows the action's caption and picture.
    QAction* item = menu->addAction(action->icon(), action->text());
    item->setObjectName(name);
    connect(item, &QAction::triggered, action, [action] { action->trigger(); });
    return item;
}

// Unlike a menu item, the button takes the action as its default action, so its icon, tool tip and
// enabled state follow the action. With icons only, the caption shows just as the tool tip.
QToolButton* TMainForm::AddToolButton(const char* name, QAction* action)
{
    auto* button = new QToolButton(ToolBar);
    button->setObjectName(name);
    button->setDefaultAction(action);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar->addWidget(button);
    return button;
}

void TMainForm::FormCreate()
{
    // The message boxes get their title before the service starts, because a failed bind is
    // reported in such a box.
    const QString title = QString::fromStdString(Service.Title());
    MessageBoxes::SetApplicationTitle(title);
    setWindowTitle(title);
    StartServer();
}

void TMainForm::StartServer()
{
    Service.Start(*this);
}

void TMainForm::StopServer()
{
    Service.Stop();
}

// Writes to a widget directly, so it has to be called on the window's thread. The line is read as
// UTF-8.
void TMainForm::ShowLine(const std::string& line)
{
    InfoMemo->appendPlainText(QString::fromStdString(line));
}

void TMainForm::ShowBindError(const std::string& error)
{
    // The window still opens; nothing is served until the next start.
    MessageBoxes::ShowException(this, QString::fromStdString(error));
}

void TMainForm::CloseBySignal()
{
    // Set before any dialog is closed: closing a password prompt may return control to a
    // closeEvent that is waiting for it, and that closeEvent must already find the flag set. It is
    // never cleared.
    closingBySignal_ = true;
    // An open dialog (a password prompt, say) is closed first, so that its event loop ends
    // and the window's close ends the program as an operator's close would.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget != this && widget->isVisible() && widget->isModal()) widget->close();
    close();
}

// With the flag already set, the || skips the prompt altogether. The flag is read again afterwards
// because the prompt runs its own event loop, in which CloseBySignal can set it. An ignored event
// leaves the window open and the listener running.
void TMainForm::closeEvent(QCloseEvent* event)
{
    // A signal may arrive while the prompt is open: it closes the prompt and must still win.
    const bool allowed = closingBySignal_ || PromptAdminPassword(this, sysOption_);
    if (allowed || closingBySignal_)
        event->accept();
    else
        event->ignore();
}

void TMainForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // A show event comes again whenever the window is shown anew; only the first one places it, so
    // a position the operator chose later is kept.
    if (placed_) return;
    placed_ = true;
    // The window system knows the frame only now: size the outer frame and centre it.
    const QSize frame = frameGeometry().size() - geometry().size();
    // Example: a frame adding 2 by 30 pixels gives an inner size of 871 by 470. On a free area of
    // 1920 by 1040 starting at 0,0 the window then moves to x = 1047 / 2 = 523 and y = 540 / 2 =
    // 270.
    resize(kOuterSize - frame);
    const QRect area = screen()->availableGeometry();
    move(area.x() + (area.width() - kOuterSize.width()) / 2,
         area.y() + (area.height() - kOuterSize.height()) / 2);
}

void TMainForm::ExitActionExecute()
{
    close();
}

void TMainForm::OptionActionExecute()
{
    // The settings open only after the prompt has succeeded; a kind that supplied no ShowOptions
    // gets no dialog.
    if (!PromptAdminPassword(this, sysOption_)) return;
    if (actions_.ShowOptions) actions_.ShowOptions();
}

void TMainForm::ChangePasswordActionExecute()
{
    // The left prompt must succeed before the change dialog is opened.
    if (PromptAdminPassword(this, sysOption_)) ChangeAdminPassword(this, sysOption_);
}

void TMainForm::AboutActionExecute()
{
    ShowAbout();
}

void TMainForm::ShowAbout()
{
    TAboutForm form(kind_);
    form.exec();
}

void TMainForm::TestActionExecute()
{
    if (actions_.ShowTest) actions_.ShowTest(this);
}
