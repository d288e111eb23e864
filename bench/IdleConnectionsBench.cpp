// Does holding many idle connections slow down everybody else?
// Measures the mean round trip of sequential requests (a fresh connection each) against a
// listener with no idle connection, then with many idle connections held open, in one run.
//
// The idle clients live in a child process, so that each process needs only about one
// descriptor per idle connection instead of two.
//
// Usage: bench_idle_connections [IDLE_CONNECTIONS [REQUESTS]]   (defaults 10000 and 5000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/TcpListener.h"

namespace {

constexpr int kSpareDescriptors = 64;
const std::string kRequest = std::string("<Door type=\"ReadCard\"/>") + '\0';

// Raises the soft descriptor limit towards `wanted`; returns the limit now in force.
rlim_t RaiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) return limit.rlim_cur;
    rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {  // beyond the hard limit needs privilege
        raised = {std::min(wanted, limit.rlim_max), limit.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a fresh connection; false when no complete answer came.
bool RoundTrip(int port)
{
    const int fd = Connect(port);
    if (fd < 0) return false;
    bool answered = ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(kRequest.size());
    std::string answer;
    char buffer[512];
    while (answered) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.find('\0') != std::string::npos) break;
    }
    ::close(fd);
    return answered && answer.find('\0') != std::string::npos;
}

// Mean round trip in microseconds, or a negative value when a request failed.
double MeanRoundTripMicros(int port, int requests)
{
    for (int i = 0; i < requests / 10; ++i)
        if (!RoundTrip(port)) return -1;  // warm-up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i)
        if (!RoundTrip(port)) return -1;
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / requests;
}

// The child: opens the idle connections, reports how many, holds them until the parent
// closes the pipe.
[[noreturn]] void HoldIdleConnections(int fromParent, int toParent, int wanted)
{
    RaiseDescriptorLimit(static_cast<rlim_t>(wanted + kSpareDescriptors));
    int port = 0;
    if (::read(fromParent, &port, sizeof port) != sizeof port) _exit(1);
    std::vector<int> held;
    held.reserve(static_cast<size_t>(wanted));
    for (int i = 0; i < wanted; ++i) {
        const int fd = Connect(port);
        if (fd < 0) break;
        held.push_back(fd);
        // A round trip now and then lets the server drain its short accept queue; running
        // ahead of it only makes the kernel retry connects a second later.
        if (i % 10 == 9 && !RoundTrip(port)) break;
    }
    RoundTrip(port);  // every idle connection has been accepted once this is answered
    const int count = static_cast<int>(held.size());
    if (::write(toParent, &count, sizeof count) != sizeof count) _exit(1);
    char byte;
    while (::read(fromParent, &byte, 1) > 0) {
    }
    for (int fd : held) ::close(fd);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const int wantedIdle = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 5000;
    if (wantedIdle < 0 || requests <= 0) {
        std::fprintf(stderr, "usage: %s [IDLE_CONNECTIONS [REQUESTS]]\n", argv[0]);
        return 1;
    }

    const rlim_t limit = RaiseDescriptorLimit(static_cast<rlim_t>(wantedIdle + kSpareDescriptors));
    int idle = wantedIdle;
    if (limit < static_cast<rlim_t>(wantedIdle + kSpareDescriptors)) {
        idle = std::max(0, static_cast<int>(limit) - kSpareDescriptors);
        std::printf("note: descriptor limit %llu allows only %d idle connections of %d wanted\n",
                    static_cast<unsigned long long>(limit), idle, wantedIdle);
    }

    // Fork before any thread exists.
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(down[1]);
        ::close(up[0]);
        HoldIdleConnections(down[0], up[1], idle);
    }
    ::close(down[0]);
    ::close(up[1]);

    int result = 0;
    {
        TcpListener listener([](RequestConnection& connection, const std::string& text) {
            connection.Write(text + '\0');
        });
        listener.Start(0);
        const int port = listener.Port();

        const double baseline = MeanRoundTripMicros(port, requests);
        int held = 0;
        const bool childReady = ::write(down[1], &port, sizeof port) == sizeof port &&
                                ::read(up[0], &held, sizeof held) == sizeof held;
        const double withIdle = childReady ? MeanRoundTripMicros(port, requests) : -1;
        ::close(down[1]);  // lets the child close its connections and end

        if (baseline < 0 || withIdle < 0) {
            std::fprintf(stderr, "a request failed (idle connections held: %d)\n", held);
            result = 1;
        } else {
            if (held < idle)
                std::printf("note: only %d of %d idle connections could be opened\n", held, idle);
            std::printf("requests per measurement: %d, a fresh connection each\n", requests);
            std::printf("mean round trip with 0 idle connections: %.1f us\n", baseline);
            std::printf("mean round trip with %d idle connections: %.1f us\n", held, withIdle);
            std::printf("ratio idle/baseline: %.2f\n", withIdle / baseline);
        }
        listener.Stop();
    }
    ::close(up[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}
