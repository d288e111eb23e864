#include "gui/LockWindowUnit.h"

#include <memory>

#include <QApplication>
#include <QString>

#include "gui/AppIconUnit.h"
#include "gui/Dialogs.h"
#include "gui/KindActionsUnit.h"
#include "gui/MainFormUnit.h"
#include "gui/OptionFormUnit.h"
#include "gui/SignalNotifierUnit.h"

namespace {

// A visit that calls none of these leaves Actions empty, which the main form allows for: it tests
// each member before using it.
class TKindActionsOf : public IKindVisitor {
public:
    void Doorlock(const DoorlockServices& services) override { Actions = DoorlockActions(services); }
    void Member(TLockedDevice<TBaseMember>& member) override { Actions = MemberActions(member); }
    void Police(TLockedDevice<TBasePolice>& police) override { Actions = PoliceActions(police); }

    TKindActions Actions;
};

// Owns the Qt application object and runs the start-up boxes, the driver's settings dialog and the
// main window under it. The exported function makes the window object, and its constructor must
// have run before any widget is created. Run first lets the kind fill in its actions through the
// visitor, then moves them into the main form and stays in the event loop until that form has
// closed.
class TLockWindow : public ILockWindow {
public:
    TLockWindow(int& argc, char** argv) : app_(argc, argv)
    {
        MessageBoxes::LoadQtTranslation(app_);
        app_.setWindowIcon(AppIcon());
    }

    void ShowError(const std::string& text) override
    {
        MessageBoxes::Error(nullptr, QString::fromStdString(text));
    }

    void ShowDriverOptions(TOption& option, HotelIdCheck check) override
    {
        TOptionForm form(option, std::move(check));
        form.exec();
    }

    int Run(InterfaceKind kind, TSysOption& sysOption, TLogFile& log, TcpListener::Serve serve,
            bool neverBlocks, const std::function<void(IKindVisitor&)>& visitKind,
            const sigset_t& stopSignals, const std::function<void()>& stopping) override
    {
        TKindActionsOf actions;
        visitKind(actions);
        // The form stops its listener when it goes, before the kind's parts are freed.
        auto form = std::make_unique<TMainForm>(kind, sysOption, log, std::move(serve),
                                                std::move(actions.Actions), neverBlocks);
        // Declared after the form and so destroyed before it: the notifier is gone by the time the
        // form is taken down.
        TSignalNotifier stopRequests(stopSignals);
        QObject::connect(&stopRequests, &TSignalNotifier::Received, form.get(),
                         &TMainForm::CloseBySignal);
        form->show();
        app_.exec();
        // The form is only hidden by now; its destructor, on leaving this function, stops the
        // listener.
        stopping();
        return 0;
    }

private:
    QApplication app_;
};

}  // namespace

extern "C" ILockWindow* LockserverCreateWindow(int* argc, char** argv)
{
    return new TLockWindow(*argc, argv);
}
