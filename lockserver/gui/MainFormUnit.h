#pragma once
// The main window: names the interface, owns the request listener, and offers the operator's
// settings, test, password and About functions.

#include <functional>

#include <QMainWindow>
#include <QString>

#include "net/TcpListener.h"
#include "service/InterfaceKindUnit.h"
#include "service/InterfaceServiceUnit.h"

class QAction;
class QLabel;
class QCloseEvent;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QShowEvent;
class QStatusBar;
class QToolBar;
class QToolButton;
class TLinkStatus;
class TLogFile;
class TSysOption;

// What the Option and Test actions do for the process's kind; the entry supplies them.
struct TKindActions {
    std::function<void()> ShowOptions;              // after the administrator's password
    std::function<void(QWidget* parent)> ShowTest;  // nothing when the kind has no device
    TLinkStatus* Link = nullptr;  // shown in the status bar when the kind has a link
};

class TMainForm : public QMainWindow, private IServiceObserver {
    Q_OBJECT
public:
    // serve handles each request on the listener's threads; it must never touch the window.
    TMainForm(InterfaceKind kind, TSysOption& sysOption, TLogFile& log, TcpListener::Serve serve,
              TKindActions actions, bool neverBlocks = false);
    ~TMainForm() override;  // FormDestroy

    QMenuBar* MainMenu;
    QMenu* FileMenu;
    QAction* ExitMenuItem;
    QMenu* ToolMenu;
    QAction* OptionMenuItem;
    QAction* T1;
    QAction* N1;
    QAction* ChangePasswordMenuItem;
    QMenu* HelpMenu;
    QAction* AboutMenuItem;

    QAction* ExitAction;
    QAction* OptionAction;
    QAction* ChangePasswordAction;
    QAction* AboutAction;
    QAction* TestAction;

    QToolBar* ToolBar;
    QToolButton* OptionButton;
    QToolButton* ChangePasswordButton;
    QAction* ToolButton1;
    QToolButton* HelpButton;
    QAction* ToolButton2;
    QToolButton* ExitButton;

    QPlainTextEdit* InfoMemo;
    QStatusBar* StatusBar;
    QLabel* FiasLinkLabel = nullptr;  // the FIAS link's state, when the kind has a link

    // Runs the kind's listener; the window only shows what it reports.
    TInterfaceService Service;

    // A stop signal from the machine's owner: the same exit as closing the window, without
    // the password, after closing any dialog that is open.
    void CloseBySignal();

protected:
    void closeEvent(QCloseEvent* event) override;  // FormCloseQuery
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void StartServer();
    void StopServer();
    void ShowAbout();
    void ShowLine(const std::string& line) override;
    void ShowBindError(const std::string& error) override;

    void ExitActionExecute();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void AboutActionExecute();
    void TestActionExecute();

    QAction* CreateAction(const char* name, const QString& caption, const QIcon& icon);
    QAction* AddMenuItem(QMenu* menu, const char* name, QAction* action);
    QToolButton* AddToolButton(const char* name, QAction* action);

    InterfaceKind kind_;
    TSysOption& sysOption_;
    TKindActions actions_;
    bool placed_ = false;
    bool closingBySignal_ = false;
    int linkWatch_ = 0;
};
