#pragma once
// Every message box of the program goes through here, so that tests can answer them in advance.

#include <functional>

#include <QMessageBox>
#include <QString>

class QCoreApplication;
class QTranslator;
class QWidget;

class MessageBoxes {
public:
    struct Shown {
        QMessageBox::Icon Icon;
        QString Title;
        QString Text;
    };
    // Called instead of showing a box; the box then counts as answered with OK.
    using Recorder = std::function<void(const Shown&)>;

    // Title "提示", error icon, one OK button.
    static void Error(QWidget* parent, const QString& text);
    // Title "提示", information icon, one OK button.
    static void Information(QWidget* parent, const QString& text);
    // A plain box: the application title, no icon, one OK button.
    static void Plain(QWidget* parent, const QString& text);
    // The standard error display: the text under the application title, critical icon.
    static void ShowException(QWidget* parent, const QString& text);

    // The application title, the caption of the standard error display. Kept here and not as
    // Qt's application display name, which the window system appends to every other caption.
    static void SetApplicationTitle(const QString& title);
    static QString ApplicationTitle();

    // Qt's own texts (the standard buttons of every box and dialog) in Chinese, from Qt's
    // translations. The translator belongs to the application; nothing when the translations
    // cannot be loaded, and the texts then stay English.
    static QTranslator* LoadQtTranslation(QCoreApplication& app);

    // An empty recorder shows the boxes again.
    static void SetRecorder(Recorder recorder);

private:
    static void Show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                     const QString& text);
};
