// docscreenshots: the pictures of the window and its dialogs that the documents show, made
// from the real forms (on a real window system: scripts/screenshot.sh --docs runs it under
// Xvfb), so that they can be made again whenever a form changes.
// Usage: docscreenshots FOLDER   (writes main-window.png, option-form.png, ... there)

#include <iostream>
#include <memory>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QPixmap>
#include <QWidget>

#include "doorlock/OptionUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "gui/AboutFormUnit.h"
#include "gui/AppIconUnit.h"
#include "gui/CheckPasswordFormUnit.h"
#include "gui/Dialogs.h"
#include "gui/DoorlockTestFormUnit.h"
#include "gui/KindActionsUnit.h"
#include "gui/MainFormUnit.h"
#include "gui/OptionFormUnit.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

// Shows the widget, lets it paint, and saves what it shows.
bool Save(QWidget& widget, const std::string& path)
{
    widget.show();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    const bool saved = widget.grab().save(QString::fromStdString(path), "PNG");
    std::cout << (saved ? "" : "cannot write ") << path << std::endl;
    widget.hide();  // closing the main window would ask for the password
    return saved;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Usage: docscreenshots FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    QApplication app(argc, argv);
    MessageBoxes::LoadQtTranslation(app);
    app.setWindowIcon(AppIcon());

    // A fresh data folder: the default settings, on a free port.
    TempDir dir;
    WriteFileBytes(dir.File("Option.ini"),
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) + "\r\n");
    TOption option(dir.File("Option.ini"));
    option.Load();
    TSysOption sysOption(dir.File("Option.ini"));
    sysOption.Load();
    TLogFile log(dir.File("screenshots.LOG"));
    const std::string database = dir.File("Client.db");
    TDoorlockRecordManager::CreateDatabase(database);
    TDoorlockRecordManager writing(log), reading(log);
    writing.Open(database);
    reading.Open(database);
    TRecordCommitter records(reading, writing);
    TEncoderStation station;
    const DoorlockServices services{sysOption, records, nullptr, &station};

    bool ok = true;
    {
        TMainForm window(InterfaceKind::Doorlock, sysOption, log,
                         [](RequestConnection&, const std::string&) {}, DoorlockActions(services));
        ok = Save(window, folder + "/main-window.png") && ok;
        TOptionForm options(option);
        ok = Save(options, folder + "/option-form.png") && ok;
        TDoorlockTestForm test(services);
        ok = Save(test, folder + "/doorlock-test-form.png") && ok;
        TCheckPasswordForm password(sysOption, nullptr);
        ok = Save(password, folder + "/check-password-form.png") && ok;
        TAboutForm about(InterfaceKind::Doorlock);
        ok = Save(about, folder + "/about-form.png") && ok;
    }
    station.Close();
    records.Close();
    return ok ? 0 : 1;
}
