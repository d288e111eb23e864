#pragma once
// Turns process signals into a Qt signal on the user-interface thread, so that a stop request
// from the machine's owner runs the window's ordinary exit. The signals must be blocked in
// every thread (before the first thread starts); they are then read from a signalfd.

#include <signal.h>

#include <QObject>

class QSocketNotifier;

class TSignalNotifier : public QObject {
    Q_OBJECT
public:
    explicit TSignalNotifier(const sigset_t& watched, QObject* parent = nullptr);
    ~TSignalNotifier() override;
    TSignalNotifier(const TSignalNotifier&) = delete;
    TSignalNotifier& operator=(const TSignalNotifier&) = delete;

signals:
    void Received(int signal);

private:
    void ReadSignals();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};
