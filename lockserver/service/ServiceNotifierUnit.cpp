#include "service/ServiceNotifierUnit.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Closes the socket on every path.
class Socket {
public:
    Socket() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return fd_; }

private:
    const int fd_;
};

}  // namespace

TServiceNotifier::TServiceNotifier(std::string notifySocket, std::chrono::microseconds watchdog)
    : socket_(std::move(notifySocket)), watchdog_(watchdog)
{
}

TServiceNotifier::~TServiceNotifier()
{
    StopPings();
}

std::string TServiceNotifier::SocketFromEnvironment()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path ? path : "";
}

std::chrono::microseconds TServiceNotifier::WatchdogFromEnvironment()
{
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec) return {};
    // The watchdog is meant for the main process only; a child would inherit the variables.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && std::strtoll(pid, nullptr, 10) != getpid())
        return {};
    char* end = nullptr;
    const long long value = std::strtoll(usec, &end, 10);
    if (end == usec || *end != '\0' || value <= 0) return {};
    return std::chrono::microseconds(value);
}

bool TServiceNotifier::Send(const std::string& message) const
{
    if (socket_.empty()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract names have no terminating NUL; their length is the address length.
    if (socket_.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    if (socket_[0] == '@') address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                                    (socket_[0] == '@' ? 0 : 1));
    Socket s;
    if (s.Fd() < 0) return false;
    const ssize_t sent = sendto(s.Fd(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(message.size());
}

void TServiceNotifier::Ready(const std::string& status, std::function<bool()> alive)
{
    Send("READY=1\nSTATUS=" + status);
    if (socket_.empty() || watchdog_.count() == 0 || pinger_.joinable()) return;
    pinger_ = std::thread([this, alive = std::move(alive)] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, PingInterval(), [this] { return stopping_; })) {
            // A listener that has died or hangs gets no ping, so the manager restarts the
            // service. alive() may wait a while: a stop does not wait for it.
            lock.unlock();
            const bool ok = alive();
            lock.lock();
            if (ok && !stopping_) Send("WATCHDOG=1");
        }
    });
}

void TServiceNotifier::Stopping()
{
    StopPings();
    Send("STOPPING=1");
}

void TServiceNotifier::StopPings()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (pinger_.joinable()) pinger_.join();
}
