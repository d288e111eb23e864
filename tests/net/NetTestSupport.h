#pragma once
// A blocking test client on 127.0.0.1 (or another loopback address), a request recorder to serve with, and a gate.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/TcpListener.h"

// Polls a state that no event announces until it holds; false if it did not within the limit.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class LoopbackClient {
public:
    struct Reply {
        std::string bytes;
        bool closed = false;  // false: the time limit passed while the connection stayed open
    };

    // A socket that is not yet connected; Connect() follows.
    LoopbackClient() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    explicit LoopbackClient(int port) : LoopbackClient() { Connect(port); }
    ~LoopbackClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void Connect(int port, const char* to = "127.0.0.1")
    {
        if (const int error = TryConnect(port, to); error != 0)
            throw std::runtime_error("connect failed: " + std::to_string(error));
    }

    // 0, or the errno of the failed connect.
    int TryConnect(int port, const char* to = "127.0.0.1")
    {
        sockaddr_in address = Address(to, port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    }

    // Connects from this local address (any of 127/8 is this computer on Linux) rather than
    // from 127.0.0.1; call before Connect.
    void BindTo(const char* from)
    {
        sockaddr_in address = Address(from, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("bind to ") + from + " failed: " + std::to_string(errno));
    }

    // False when the server has already gone.
    bool Send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Everything until the server closes (a reset counts as closing).
    Reply ReadToEnd()
    {
        Reply reply;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                reply.bytes.append(buffer, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                reply.closed = n == 0 || errno == ECONNRESET;
                return reply;
            }
        }
    }

    // True while the server keeps the connection open and has sent nothing.
    bool StillOpen()
    {
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Waits until the server's end has acknowledged every byte sent, so that they lie in its
    // receive queue; false if some were still unacknowledged at the limit.
    bool WaitUntilDelivered(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        return WaitUntil([this] {
            int unacknowledged = 0;
            return ::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
        }, limit);
    }

    int Fd() const { return fd_; }

private:
    static sockaddr_in Address(const char* text, int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, text, &address.sin_addr) != 1)
            throw std::runtime_error(std::string("not an IPv4 address: ") + text);
        return address;
    }

    int fd_;
};

// The listener's report lines, collected from its I/O thread.
class ReportedLines {
public:
    TcpListener::Report Report()
    {
        return [this](const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            added_.notify_all();
        };
    }
    // How many lines hold the text.
    size_t Mentioning(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        return MentioningLocked(text);
    }
    // Waits until a line holds the text; false if none did within the limit.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return added_.wait_for(lock, limit, [&] { return MentioningLocked(text) > 0; });
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    size_t Count()
    {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    size_t MentioningLocked(const std::string& text) const
    {
        size_t count = 0;
        for (const std::string& line : lines_) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::string> lines_;
};

// Records every request text and answers "[text]" followed by 0x00.
class Recorder {
public:
    TcpListener::Serve Serve()
    {
        return [this](RequestConnection& connection, const std::string& text) {
            {
                std::lock_guard lock(mutex_);
                texts_.push_back(text);
                notUtf8_.push_back(connection.RequestNotUtf8());
            }
            changed_.notify_all();
            connection.Write(Answer(text));
        };
    }

    static std::string Answer(const std::string& text) { return "[" + text + "]" + std::string(1, '\0'); }

    std::vector<std::string> Texts()
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }

    // For each request, whether the intake found its bytes not to be UTF-8.
    std::vector<bool> NotUtf8()
    {
        std::lock_guard lock(mutex_);
        return notUtf8_;
    }

    bool WaitForCalls(size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return texts_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<bool> notUtf8_;
};

// A one-shot signal between test and handler threads.
class Gate {
public:
    void Open()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};
