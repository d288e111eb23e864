/*
 * Speaks raw TCP to a server on the loopback address and measures a process from outside through
 * /proc. The constructor either leaves a connected socket in fd_ or throws, so Send and ReadToEnd
 * work on it without checking it first. Reset gives the socket up early; after it the object is
 * only good for destruction.
 */
#include "support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

RawClient::RawClient(int port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

RawClient::~RawClient()
{
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes)
{
    // One send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the test program.
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string RawClient::ReadToEnd(int timeoutMs, bool& timedOut)
{
    timedOut = false;
    std::string received;
    // One deadline covers the whole read, so a server that trickles bytes cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
            timedOut = true;
            return received;
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both end the
        // read with timedOut still false.
        if (n <= 0) return received;
        received.append(buf, static_cast<size_t>(n));
    }
}

void RawClient::Reset()
{
    // Lingering for zero seconds makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may by then belong to something
    // else.
    fd_ = -1;
}

int OpenDescriptors(int pid)
{
    int count = 0;
    std::error_code ec;
    // With the error code a process that is gone counts as 0 instead of throwing.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

long ResidentKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    // Reached when the process is gone or its status has no VmRSS line, as for a zombie.
    return -1;
}
