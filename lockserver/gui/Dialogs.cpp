/*
 * Funnels four kinds of message box, which differ in icon and caption, into one Show that either
 * runs a modal box or hands the details to a recorder. The recorder and the application title are
 * process-wide state without a lock, meant for the user-interface thread.
 */
#include "gui/Dialogs.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace {
// Set only by tests, on the user-interface thread.
MessageBoxes::Recorder& CurrentRecorder()
{
    // A function-local static is built on first use, so it does not depend on initialisation order
    // between source files.
    static MessageBoxes::Recorder recorder;
    return recorder;
}

// Set once by the main window, on the user-interface thread.
QString& CurrentApplicationTitle()
{
    static QString title;
    return title;
}
}

void MessageBoxes::Error(QWidget* parent, const QString& text)
{
    Show(parent, QMessageBox::Critical, QStringLiteral("提示"), text);
}

void MessageBoxes::Information(QWidget* parent, const QString& text)
{
    Show(parent, QMessageBox::Information, QStringLiteral("提示"), text);
}

void MessageBoxes::Plain(QWidget* parent, const QString& text)
{
    Show(parent, QMessageBox::NoIcon, ApplicationTitle(), text);
}

void MessageBoxes::ShowException(QWidget* parent, const QString& text)
{
    Show(parent, QMessageBox::Critical, ApplicationTitle(), text);
}

void MessageBoxes::SetApplicationTitle(const QString& title)
{
    CurrentApplicationTitle() = title;
}

QString MessageBoxes::ApplicationTitle()
{
    const QString& title = CurrentApplicationTitle();
    // Falls back to Qt's application name until a title has been set.
    return title.isEmpty() ? QApplication::applicationName() : title;
}

QTranslator* MessageBoxes::LoadQtTranslation(QCoreApplication& app)
{
    auto* translator = new QTranslator(&app);
    // The || stops at the first failure, so a translator that did not load is never installed.
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

void MessageBoxes::SetRecorder(Recorder recorder)
{
    CurrentRecorder() = std::move(recorder);
}

void MessageBoxes::Show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                        const QString& text)
{
    // An empty std::function tests false, which means no recorder is set. With one set, the call
    // returns at once and the caller goes on as after OK.
    if (CurrentRecorder()) {
        CurrentRecorder()({icon, title, text});
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}
