#pragma once
// Tells the service manager (systemd, Type=notify) that the service is ready, alive and stopping,
// through its datagram protocol: one AF_UNIX datagram of "KEY=VALUE" lines to the socket named by
// NOTIFY_SOCKET ("@" at the start names an abstract socket). WATCHDOG_USEC asks for "WATCHDOG=1"
// within that interval; we ping at half of it. Without NOTIFY_SOCKET every call does nothing, so
// the program runs the same from a shell.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TServiceNotifier {
public:
    // notifySocket empty: nothing is ever sent. watchdog zero: no pings.
    TServiceNotifier(std::string notifySocket, std::chrono::microseconds watchdog);
    ~TServiceNotifier();  // ends the pings
    TServiceNotifier(const TServiceNotifier&) = delete;
    TServiceNotifier& operator=(const TServiceNotifier&) = delete;

    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (pings only when that names us).
    static std::chrono::microseconds WatchdogFromEnvironment();
    static std::string SocketFromEnvironment();

    // Sends "READY=1" (with a status line) and from then on "WATCHDOG=1" every half watchdog
    // interval for as long as alive() holds; alive() runs on the pinging thread and should take
    // no longer than AliveWithin().
    void Ready(const std::string& status, std::function<bool()> alive);
    // Ends the pings, then sends "STOPPING=1".
    void Stopping();
    // One datagram; false when there is no socket or it could not be sent.
    bool Send(const std::string& message) const;

    std::chrono::microseconds PingInterval() const { return watchdog_ / 2; }
    // How long alive() may take: the ping stays in time, and a stop waits at most this long
    // for it. A loop that turns at all answers in far less than a second.
    std::chrono::milliseconds AliveWithin() const
    {
        return std::min(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4),
                        std::chrono::milliseconds(1000));
    }

private:
    void StopPings();

    const std::string socket_;
    const std::chrono::microseconds watchdog_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread pinger_;
};
