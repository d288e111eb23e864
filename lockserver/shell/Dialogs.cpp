/*
 * Shows message boxes with a single OK button, or passes their content to a recorder when one is
 * set. The public calls differ in icon and title and all end in Show.
 */
#include "shell/Dialogs.h"

#include <QApplication>

namespace {
// Set only by tests, on the user-interface thread.
MessageBoxes::Recorder& CurrentRecorder()
{
    static MessageBoxes::Recorder recorder;
    return recorder;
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

void MessageBoxes::ShowException(QWidget* parent, const QString& text)
{
    Show(parent, QMessageBox::Critical, QApplication::applicationDisplayName(), text);
}

void MessageBoxes::SetRecorder(Recorder recorder)
{
    CurrentRecorder() = std::move(recorder);
}

void MessageBoxes::Show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                        const QString& text)
{
    // Returns before a box is created, so a test is not held up waiting for a click.
    if (CurrentRecorder()) {
        CurrentRecorder()({icon, title, text});
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // exec blocks the caller until the box is closed, while events are still processed.
    box.exec();
}
