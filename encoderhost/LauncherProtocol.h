#pragma once
// The messages between lockserver and the encoder host's launcher, over a SOCK_SEQPACKET
// socket: one message a datagram, a kind byte first, descriptors passed alongside.
//
//   to the launcher                       answered with
//   Run    argv (NUL-separated)           Run    i32 wait status, or -errno when not started
//   Start  argv (NUL-separated)           Start  i32 0 or -errno; fds: input, output, pidfd
//   End    (the current host)             End    i32 the host's wait status (-1: none)
//   from the launcher, once, first:       Ready  text: what the walls leave open, one line each

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace launcherproto {

enum class Kind : uint8_t { Ready = 'H', Run = 'R', Start = 'S', End = 'E' };

constexpr size_t kMaxMessage = 64 * 1024;
constexpr size_t kMaxFds = 4;

struct Message {
    Kind kind = Kind::Ready;
    std::string body;
    std::vector<int> fds;  // owned by the receiver

    void CloseFds();
};

// NUL-separated words, and back.
std::string JoinWords(const std::vector<std::string>& words);
std::vector<std::string> SplitWords(const std::string& body);
std::string Int32Body(int32_t value);
bool ReadInt32(const std::string& body, int32_t& value);

// False when the socket is gone or the message too large.
bool Send(int socket, Kind kind, const std::string& body, const std::vector<int>& fds = {});

enum class Received { Done, Closed, Deadline, Abandoned };
// Waits for one message until the deadline (or until abandonFd, if not -1, is readable).
Received Receive(int socket, Message& message, std::chrono::steady_clock::time_point deadline,
                 int abandonFd = -1);

}  // namespace launcherproto
