/*
 * Packs each message into one datagram, a kind byte followed by the body, and passes descriptors
 * beside it as SCM_RIGHTS control data. Send builds that form and Receive takes it apart after
 * waiting in poll. The word and integer helpers turn argument lists and status numbers into bodies
 * and back. Nothing is kept between calls, so the order of requests and answers is up to the
 * callers.
 */
#include "LauncherProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace launcherproto {

void Message::CloseFds()
{
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    fds.clear();
}

std::string JoinWords(const std::vector<std::string>& words)
{
    std::string body;
    for (const std::string& w : words) body.append(w).push_back('\0');
    return body;
}

std::vector<std::string> SplitWords(const std::string& body)
{
    // Only words ended by a NUL count: text after the last NUL is dropped, while an empty word
    // between two NULs is kept.
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t end; (end = body.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(body.substr(start, end - start));
    return words;
}

std::string Int32Body(int32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

bool ReadInt32(const std::string& body, int32_t& value)
{
    if (body.size() < sizeof value) return false;
    std::memcpy(&value, body.data(), sizeof value);
    return true;
}

bool Send(int socket, Kind kind, const std::string& body, const std::vector<int>& fds)
{
    // The kind byte counts towards the limit, so the longest body is 65535 bytes.
    if (body.size() + 1 > kMaxMessage || fds.size() > kMaxFds) return false;
    std::string data(1, static_cast<char>(kind));
    data += body;
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(data.size());
}

Received Receive(int socket, Message& message, std::chrono::steady_clock::time_point deadline,
                 int abandonFd)
{
    // Descriptors still held in message are forgotten here, not closed, so the caller must have
    // dealt with them.
    message = Message();
    for (;;) {
        // Rounded up, so that the last fraction of a millisecond does not become a busy loop of
        // zero timeouts.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{socket, POLLIN, 0}, {abandonFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
        if (ready < 0 && errno != EINTR) return Received::Closed;
        // Checked first, so abandoning wins over a message that is already waiting.
        if (fds[1].revents & POLLIN) return Received::Abandoned;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
        if (std::chrono::steady_clock::now() >= deadline) return Received::Deadline;
    }
    std::string data(kMaxMessage, '\0');
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Zeroed so that the loop below finds no descriptors after a failed recvmsg.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            message.fds.push_back(fd);
        }
    }
    // Received descriptors are already open in this process, so they are gathered before this
    // check and closed when the message is cut short.
    if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        message.CloseFds();
        return Received::Closed;
    }
    message.kind = static_cast<Kind>(data[0]);
    message.body = data.substr(1, static_cast<size_t>(n) - 1);
    return Received::Done;
}

}  // namespace launcherproto
