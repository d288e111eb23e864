/*
 * Lets the Qt event loop watch a signalfd: when a watched signal is pending, the notifier fires
 * and ReadSignals emits Received once per record read.
 */
#include "gui/SignalNotifierUnit.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <QSocketNotifier>

TSignalNotifier::TSignalNotifier(const sigset_t& watched, QObject* parent) : QObject(parent)
{
    // Non-blocking because ReadSignals reads until nothing is left: a blocking descriptor would
    // hang the thread on the last read.
    fd_ = ::signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(std::string("Cannot watch for signals: ") + std::strerror(errno));
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TSignalNotifier::ReadSignals);
}

TSignalNotifier::~TSignalNotifier()
{
    delete notifier_;  // before its descriptor goes
    ::close(fd_);
}

void TSignalNotifier::ReadSignals()
{
    signalfd_siginfo info;
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        emit Received(static_cast<int>(info.ssi_signo));
}
