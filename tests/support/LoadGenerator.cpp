/*
 * Plays the client side of the wire protocol over loopback TCP. Exchange carries one request and
 * its answer over a connection of its own; RunLoad repeats that from several threads until a
 * common deadline. Each thread gathers latencies and failures by itself and merges them into the
 * shared result under a mutex when it is done, so the measuring loop takes no lock of its own.
 * PercentileUs then works on the merged latencies.
 */
#include "support/LoadGenerator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {
// Owns the descriptor, so that each throw in Exchange still closes it. A copy would close the same
// descriptor twice.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (fd_ < 0) throw std::runtime_error("socket failed");
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};
}  // namespace

std::string Exchange(int port, const std::string& request)
{
    Socket s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    std::string bytes = request;
    bytes.push_back('\0');
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
    // program.
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(s.Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(s.Fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
        if (answer.find('\0') != std::string::npos) break;
    }
    // The loop also ends on a closed connection or an error; only the zero byte shows that the
    // answer is complete.
    const size_t zero = answer.find('\0');
    if (zero == std::string::npos) throw std::runtime_error("no answer from port " + std::to_string(port));
    return answer.substr(0, zero);
}

double LoadResult::PercentileUs(double p) const
{
    if (LatencyUs.empty()) return 0;
    std::vector<double> sorted = LatencyUs;
    std::sort(sorted.begin(), sorted.end());
    // Scales p to the last index and rounds: with 5 values, p = 0.5 gives 0.5 * 4 + 0.5 = 2.5, so
    // index 2, the median.
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5));
    return sorted[index];
}

LoadResult RunLoad(int port, int clients, double seconds,
                   const std::function<std::string(int client, int64_t n)>& request,
                   const std::function<bool(const std::string& answer)>& check)
{
    using Clock = std::chrono::steady_clock;
    LoadResult result;
    std::mutex mutex;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // c is captured by value because the loop goes on changing it. request and check run on
        // all client threads at once and must allow that.
        threads.emplace_back([&, c] {
            std::vector<double> latencies;
            int64_t failures = 0;
            for (int64_t n = 0; Clock::now() < end; ++n) {
                const auto sent = Clock::now();
                bool ok = false;
                try {
                    // An exception leaving the thread would end the whole program, so it counts as
                    // a failure instead.
                    ok = check(Exchange(port, request(c, n)));
                } catch (const std::exception&) {
                }
                if (ok)
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                else
                    ++failures;
            }
            std::lock_guard lock(mutex);
            result.Requests += static_cast<int64_t>(latencies.size());
            result.Failures += failures;
            result.LatencyUs.insert(result.LatencyUs.end(), latencies.begin(), latencies.end());
        });
    }
    for (std::thread& t : threads) t.join();
    result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}
