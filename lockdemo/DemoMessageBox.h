#pragma once
// Every message box of the demo window goes through here, so that a test can take the boxes
// instead of a person: with a recorder set, nothing is shown and each box counts as answered.

#include <functional>

#include <QMessageBox>
#include <QString>

class QCoreApplication;
class QTranslator;
class QWidget;

class DemoMessageBox {
public:
    struct Shown {
        QMessageBox::Icon Icon;
        QString Title;
        QString Text;
    };
    using Recorder = std::function<void(const Shown&)>;

    // The program's title, one OK button, no icon.
    static void Show(QWidget* parent, const QString& text);
    // The same with the information icon.
    static void Information(QWidget* parent, const QString& text);

    // An empty recorder shows the boxes again.
    static void SetRecorder(Recorder recorder);

    static QString Title();

    // Qt's own texts (the boxes' buttons) in Chinese, from Qt's translations; the translator
    // belongs to the application. Nothing when the translations cannot be loaded.
    static QTranslator* LoadQtTranslation(QCoreApplication& app);

private:
    static void Present(QWidget* parent, QMessageBox::Icon icon, const QString& text);
};
