/*
 * Sends both kinds of box through Present, which either passes the icon, title and text to the
 * recorder or blocks in a modal box until it is closed. It also loads the translation for Qt's own
 * button texts.
 */
#include "DemoMessageBox.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace {
// Set only by tests, on the user-interface thread.
DemoMessageBox::Recorder& CurrentRecorder()
{
    // Built on the first call, so it does not depend on the order in which other files' statics
    // are set up.
    static DemoMessageBox::Recorder recorder;
    return recorder;
}
}  // namespace

void DemoMessageBox::Show(QWidget* parent, const QString& text)
{
    Present(parent, QMessageBox::NoIcon, text);
}

void DemoMessageBox::Information(QWidget* parent, const QString& text)
{
    Present(parent, QMessageBox::Information, text);
}

void DemoMessageBox::SetRecorder(Recorder recorder)
{
    CurrentRecorder() = std::move(recorder);
}

QString DemoMessageBox::Title()
{
    return QStringLiteral("门锁接口开发演示程序_H8");
}

void DemoMessageBox::Present(QWidget* parent, QMessageBox::Icon icon, const QString& text)
{
    if (CurrentRecorder()) {
        CurrentRecorder()({icon, Title(), text});
        return;
    }
    QMessageBox box(icon, Title(), text, QMessageBox::Ok, parent);
    box.exec();
}

QTranslator* DemoMessageBox::LoadQtTranslation(QCoreApplication& app)
{
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        // Deleting the translator also removes it from the application's children, so a failed
        // load leaves nothing behind.
        delete translator;
        return nullptr;
    }
    return translator;
}
